/*
 * Paces how far ahead of the playing track the queue is built and buffered. Controllers register
 * by sequence id and are held weakly; onNewTrackPlaying drops those from the old current track up
 * to the new one. When the last built track reports ready, the next one is requested at once if
 * the limits allow, or else when another track starts playing. Events about finished or reduced
 * buffering go to the first controller, from that track on, that is not yet buffered to its end.
 */
#include "tracks/TrackPreFetcher.h"

#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "streaming/PrebufferController.h"
#include "streaming/TrackPrefetcherEvents.h"
#include "tracks/TrackFragmentChangedEvent.h"

#include <algorithm>

namespace plenkor {

TrackPreFetcher::TrackPreFetcher(const std::vector<PlayQueueEntry>& playSequence,
                                 uint32_t lookahead)
    : mLookahead(lookahead), mPlaySequence(playSequence) {
  subscribe();
}

TrackPreFetcher::~TrackPreFetcher() = default;

void TrackPreFetcher::subscribe() {
  auto add = [this](const char* name, void (TrackPreFetcher::*handler)(const AnyArgs&)) {
    mConnections.push_back(Broker::subscribe(
        name, [this, handler](const AnyArgs& values) { (this->*handler)(values); },
        Dispatcher::kMainThread));
  };
  add(EventNames::kTrackFragmentChanged, &TrackPreFetcher::onFragmentChanged);
  add(EventNames::kTrackPrefetcherBufferedToEnd, &TrackPreFetcher::onBufferedToEnd);
  add(EventNames::kTrackPrefetcherReadyForNext, &TrackPreFetcher::onReadyForNextTrack);
  add(EventNames::kTrackPrefetcherBufferedDurationReduced,
      &TrackPreFetcher::onBufferedDurationReduced);
}

void TrackPreFetcher::addPrebufferController(
    int32_t sequenceId, const std::shared_ptr<PrebufferController>& controller) {
  // forgetTracks starts at the current id, so an entry below it would not be erased as playback
  // moves forward.
  if (sequenceId < mCurrentTrackId) return;
  mPrebufferControllers[sequenceId] = controller;
}

void TrackPreFetcher::onNewTrackPlaying(int32_t sequenceId) {
  // Moving from 5 to 8 erases 5, 6 and 7 and keeps 8; this needs the old id, so it comes before
  // the update.
  forgetTracks(mCurrentTrackId, sequenceId);
  const uint32_t wasPending = mPrepareNextPending;
  mCurrentTrackId = sequenceId;
  if (wasPending == 1) {
    // Cleared before the signal, so that a new wait noted while its slots run is not lost. The
    // limits are not asked again here.
    mPrepareNextPending = 0;
    requestNextTrack();
  }
  ENGINE_LOG(info) << "new track playing : " << sequenceId;
}

void TrackPreFetcher::reset() { mPrebufferControllers.clear(); }

void TrackPreFetcher::forgetTracks(int32_t from, int32_t to) {
  // Sequence numbers are process-wide, so the gap can be wide: erase the
  // range of the ordered map rather than probe every number in it.
  if (to <= from) return;
  mPrebufferControllers.erase(mPrebufferControllers.lower_bound(from),
                              mPrebufferControllers.lower_bound(to));
}

bool TrackPreFetcher::canPrepareMore() const {
  const auto built = std::count_if(mPlaySequence.begin(), mPlaySequence.end(),
                                   [](const PlayQueueEntry& entry) { return bool(entry.track); });
  // Below the lookahead the buffer limits do not count: with a lookahead of 2 and one track built,
  // the next is allowed.
  if (static_cast<uint64_t>(built) < mLookahead) return true;
  // A local track buffers nothing, yet all of it is ready: it counts with its
  // duration, and as an open file and decoder. Without both limits a queue of
  // local tracks would open every one of them, until the process runs out of
  // file descriptors.
  int64_t total = 0;
  uint32_t openSources = 0;
  for (const auto& [id, weak] : mPrebufferControllers) {
    if (std::shared_ptr<PrebufferController> controller = weak.lock()) {
      total += controller->getPrefetchedDurationMs();
      // The playing track's open source is left out, though its prefetched time is in the total.
      if (id != mCurrentTrackId && controller->holdsWholeSourceOpen()) ++openSources;
    }
  }
  // The floor of 1 matters for a lookahead of 0, where 0 >= 0 would refuse even with no source
  // open.
  if (openSources >= std::max<uint32_t>(mLookahead, 1)) return false;
  return total < kTotalBufferLimitMs;
}

bool TrackPreFetcher::isLastPreparedTrack(int32_t sequenceId) const {
  // With no built track at the front of the queue, only the current track counts as last.
  if (mPlaySequence.empty() || !mPlaySequence.front().track) return sequenceId == mCurrentTrackId;
  for (auto entry = mPlaySequence.begin(); entry != mPlaySequence.end(); ++entry) {
    if (!entry->track || entry->track->getSequenceId() != sequenceId) continue;
    const auto following = std::next(entry);
    // With A and B built and C not, B is the last and A is not.
    return following == mPlaySequence.end() || !following->track;
  }
  return false;
}

// Walks up from the exact id, so an unknown id gives end. If 4 is finished, 5 has expired and 6 is
// still buffering, asking for 4 gives 6.
TrackPreFetcher::ControllerMap::iterator TrackPreFetcher::findUnfinishedTrack(int32_t sequenceId) {
  for (auto position = mPrebufferControllers.find(sequenceId);
       position != mPrebufferControllers.end(); ++position) {
    std::shared_ptr<PrebufferController> controller = position->second.lock();
    if (controller && !controller->isBufferedToEnd()) return position;
  }
  return mPrebufferControllers.end();
}

// The controller at the position itself is not in the sum, and expired ones add nothing.
int64_t TrackPreFetcher::totalBufferedBefore(ControllerMap::const_iterator position) const {
  int64_t total = 0;
  for (auto entry = mPrebufferControllers.cbegin(); entry != position; ++entry) {
    if (std::shared_ptr<PrebufferController> controller = entry->second.lock()) {
      total += controller->getBufferedDurationMs();
    }
  }
  return total;
}

void TrackPreFetcher::requestNextTrack() { mPrepareNextSignal(); }

void TrackPreFetcher::onReadyForNextTrack(const AnyArgs& values) {
  const auto [sequenceId] = TrackPrefetcherReadyForNextEvent::read(values);
  if (mPrebufferControllers.count(sequenceId) == 0) {
    ENGINE_LOG(debug) << "Received ReadyForNextTrack event from the invalid track (" << sequenceId
                      << ") ";
    return;
  }
  ENGINE_LOG(info) << "track (" << sequenceId << ") is ready for next track";
  // A request from an earlier track, which already has a built successor, would ask for one too
  // many.
  if (!isLastPreparedTrack(sequenceId)) return;
  if (canPrepareMore()) {
    requestNextTrack();
  } else {
    mPrepareNextPending = 1;
  }
}

void TrackPreFetcher::onBufferedToEnd(const AnyArgs& values) {
  const auto [sequenceId, variantCount] = TrackPrefetcherBufferedToEndEvent::read(values);
  if (mPrebufferControllers.count(sequenceId) == 0) {
    ENGINE_LOG(debug) << "Received BufferedToEnd event from the invalid track (" << sequenceId
                      << ") ";
    return;
  }
  ENGINE_LOG(info) << "track (" << sequenceId << ") is buffered to the end";
  const auto position = findUnfinishedTrack(sequenceId);
  if (position == mPrebufferControllers.end()) return;
  if (std::shared_ptr<PrebufferController> controller = position->second.lock()) {
    // If 4, the lowest id, is finished with 30000 ms buffered and 5 is not finished, 5 receives
    // 30000.
    controller->updatePlayedPosition(variantCount, totalBufferedBefore(position));
  } else {
    ENGINE_LOG(warning) << "Unable to reset prebuffer. The prebuffer controller for track ID #"
                        << sequenceId << " no longer exists";
  }
}

void TrackPreFetcher::onBufferedDurationReduced(const AnyArgs& values) {
  const auto [sequenceId, durationMs] = TrackPrefetcherBufferedDurationReducedEvent::read(values);
  if (mPrebufferControllers.count(sequenceId) == 0) {
    ENGINE_LOG(debug) << "Received BufferedDurationReduced event from the invalid track ("
                      << sequenceId << ") ";
    return;
  }
  const auto position = findUnfinishedTrack(sequenceId);
  if (position == mPrebufferControllers.end()) return;
  if (std::shared_ptr<PrebufferController> controller = position->second.lock()) {
    controller->adjustTarget(durationMs);
  }
}

void TrackPreFetcher::onFragmentChanged(const AnyArgs& values) {
  const auto [sequenceId, index, count, bySeek, newFragment, bitrate, bandwidths, quality] =
      TrackFragmentChangedEvent::read(values);
  if (!newFragment) return;
  // The index counts from 0, so the last of 12 fragments is logged as 11 of 11.
  ENGINE_LOG(info) << "track (" << sequenceId << ") changed to fragment " << index << " of "
                   << (count - 1) << (bySeek ? " via seek." : " via normal play.");
}

}  // namespace plenkor
