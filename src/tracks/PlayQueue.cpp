/*
 * Holds the upcoming entries in one vector whose built entries form a run at the front, and builds
 * the first unbuilt one per preparation. A preparation, asked for by the prefetcher, an enqueue,
 * next() or a lifted restriction, checks playability, then has the factory make a Track. A
 * finished build comes back through onTrackReady, which updates the entry, hands its controller to
 * the prefetcher and tells the owner. Refusals become Tracks carrying an error, so they take their
 * turn like the others.
 */
#include "tracks/PlayQueue.h"

#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/EventDefinition.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackSchemes.h"
#include "network/NetworkStatus.h"
#include "storage/DownloadStorage.h"
#include "streaming/PlayQueueEvents.h"
#include "tracks/TrackFactory.h"
#include "tracks/TrackPreFetcher.h"

#include <algorithm>
#include <utility>

namespace plenkor {

namespace {

constexpr char kMainThreadMessage[] = "PlayQueue access must happen on the main thread";

}  // namespace

PlayQueue::PlayQueue(int32_t equalizerKind)
    : PlayQueue(equalizerKind, std::make_unique<TrackFactory>()) {}

// The settings refer to mPlaySequence itself, so that vector must stay the same object for the
// queue's life; its contents may be swapped or erased.
PlayQueue::PlayQueue(int32_t equalizerKind, std::unique_ptr<TrackFactory> factory)
    : mTrackFactory(std::move(factory)),
      mSettings(equalizerKind, mPlaySequence),
      mSelf(std::make_shared<PlayQueue*>(this)) {
  // Read once: a later change of the setting does not reach this queue's prefetcher.
  const uint32_t lookahead = settings::kDevicePrefetchLookahead.get();
  mPreFetcher = std::make_unique<TrackPreFetcher>(mPlaySequence, lookahead);
  // The handler may already be waiting on the main thread when the queue is destroyed; the expired
  // weak pointer then turns it into nothing.
  std::weak_ptr<PlayQueue*> weakSelf = mSelf;
  mNetworkRestoredConnection = Broker::subscribe(
      EventNames::kNetworkStallMonitorNetworkRestored,
      [weakSelf](const AnyArgs&) {
        if (std::shared_ptr<PlayQueue*> self = weakSelf.lock()) (*self)->retryFailedTracks();
      },
      Dispatcher::kMainThread);
  // A bare this is enough here, since the queue owns the prefetcher that raises the signal.
  mPreFetcher->mPrepareNextSignal.connect([this] { prepareNextTracks(); });
}

PlayQueue::~PlayQueue() {
  // Goes first, so that a callback raised by the steps below can no longer reach a half-destroyed
  // queue. The prefetcher goes before the entries it reads, which is why clearEntries tests it for
  // null.
  mSelf.reset();
  mNetworkRestoredConnection.reset();
  mPreFetcher.reset();
  clearEntries();
}

PlayQueue::TrackReadyCallback PlayQueue::makeSuccessCallback() {
  std::weak_ptr<PlayQueue*> weakSelf = mSelf;
  return [weakSelf](Track::Ptr track, std::shared_ptr<PrebufferController> controller) {
    // Locking keeps only the small pointer holder alive, not the queue, so this callback must not
    // run on another thread while the queue is being destroyed.
    if (std::shared_ptr<PlayQueue*> self = weakSelf.lock()) {
      (*self)->onTrackReady(std::move(track), std::move(controller));
    }
  };
}

std::vector<PlayQueueEntry>::iterator PlayQueue::find(int32_t sequenceId) {
  return std::find_if(
      mPlaySequence.begin(), mPlaySequence.end(),
      [sequenceId](const PlayQueueEntry& e) { return e.entry.sequenceId == sequenceId; });
}

std::vector<PlayQueueEntry>::const_iterator PlayQueue::find(int32_t sequenceId) const {
  return std::find_if(
      mPlaySequence.begin(), mPlaySequence.end(),
      [sequenceId](const PlayQueueEntry& e) { return e.entry.sequenceId == sequenceId; });
}

void PlayQueue::addEntry(const TrackURI& uri, std::vector<PlayQueueEntry>& entries) const {
  // Decided once, when the track is queued. The replacement keeps the sequence number and the host
  // and changes the scheme, so entry 7 is still found as 7 by the caller's original URI.
  if (DownloadStorage::findTrack(uri, PlayerAudioQuality::Unknown)) {
    ENGINE_LOG(info) << uri << " found in offline stores";
    const std::string replacement = std::string(kZelnDownloadedScheme) + "://" + uri.getHost();
    const TrackURI downloaded =
        TrackURI::fromSequenceEntry(SequenceEntry(uri.getSequenceId(), replacement));
    entries.emplace_back(SequenceEntry(downloaded));
    return;
  }
  entries.emplace_back(SequenceEntry(uri));
}

void PlayQueue::replaceTracks(const std::vector<TrackURI>& uris) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  // Only fills the queue: no Track is built until a preparation or next() asks for one.
  clearEntries();
  for (const TrackURI& uri : uris) addEntry(uri, mPlaySequence);
}

void PlayQueue::clearEntries() {
  // A track still being built would otherwise live on with its builder.
  std::vector<PlayQueueEntry> dropped;
  // The queue is emptied before any build is abandoned, so code reached from abandonBuild finds no
  // half-cleared entries. The Tracks are released when this function returns, after the
  // prefetcher's reset.
  dropped.swap(mPlaySequence);
  for (PlayQueueEntry& entry : dropped) {
    if (entry.track) entry.track->abandonBuild();
  }
  if (mPreFetcher) mPreFetcher->reset();
}

void PlayQueue::clear() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  mPreparedToEnd = false;
  clearEntries();
}

void PlayQueue::enqueue(const TrackURI& anchor, const std::vector<TrackURI>& uris,
                        int32_t currentSequenceId) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  // With 3, 4, 5 queued, anchor 4 and new tracks 8, 9 give 3, 4, 8, 9; if 2 is playing, anchor 2
  // gives 8, 9. An unknown anchor leaves the queue untouched.
  auto insertion = find(anchor.getSequenceId());
  if (insertion != mPlaySequence.end()) {
    ++insertion;
  } else if (currentSequenceId != 0 && currentSequenceId == anchor.getSequenceId()) {
    insertion = mPlaySequence.begin();
  } else {
    ENGINE_LOG(error) << "Invalid anchor for enqueue or anchor is not existed in the PlaySequence";
    mPlaybackFailedSignal(TrackKey(anchor), Error(Error::kInvalidAnchor));
    return;
  }
  // Collected apart, because appending to mPlaySequence here could invalidate the insertion
  // iterator before the erase uses it.
  std::vector<PlayQueueEntry> added;
  for (const TrackURI& uri : uris) addEntry(uri, added);
  mPlaySequence.erase(insertion, mPlaySequence.end());
  std::move(added.begin(), added.end(), std::back_inserter(mPlaySequence));
  // Prepares at once if an earlier preparation ran out of entries, or if the front one is unbuilt.
  // Otherwise the prefetcher's signal sets the pace.
  if (mPreparedToEnd || (!mPlaySequence.empty() && !mPlaySequence.front().track)) {
    prepareNextTracks();
  }
}

void PlayQueue::remove(const TrackURI& uri) {
  const auto found = find(uri.getSequenceId());
  if (found == mPlaySequence.end()) return;
  // The named entry itself stays: removing 5 from 3, 4, 5, 6 leaves 5, 6 with 5 at the front.
  mPlaySequence.erase(mPlaySequence.begin(), found);
}

bool PlayQueue::contains(const TrackURI& uri) const {
  return find(uri.getSequenceId()) != mPlaySequence.end();
}

int32_t PlayQueue::frontSequenceId() const {
  return mPlaySequence.empty() ? 0 : mPlaySequence.front().entry.sequenceId;
}

Track::Ptr PlayQueue::next() {
  ENGINE_LOG(trace) << "Getting the next track from playQueue ";
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  if (mPlaySequence.empty()) {
    mPreFetcher->reset();
    return Track::Ptr();
  }
  // The front entry is the first unbuilt one here, so this preparation builds exactly the Track
  // needed. It may be a refused one, so the caller must look at its error.
  if (!mPlaySequence.front().track) prepareNextTracks();
  Track::Ptr track = mPlaySequence.front().track;
  mPlaySequence.erase(mPlaySequence.begin());
  // The factory made no Track for it: the entry is dropped, and nothing plays.
  if (!track) return track;
  // Comes after the erase, so the prefetcher sees a sequence without the track now playing.
  mPreFetcher->onNewTrackPlaying(track->getSequenceId());
  return track;
}

Track::Ptr PlayQueue::previousTrack(const Track::Ptr& track) const {
  if (!track) return Track::Ptr();
  // Written as i + 1 < size because size() - 1 would wrap on an empty queue. Matching is by
  // sequence number, so a rebuilt Track still counts; the front track has no predecessor and gives
  // an empty pointer.
  for (size_t i = 0; i + 1 < mPlaySequence.size(); ++i) {
    const Track::Ptr& successor = mPlaySequence[i + 1].track;
    if (successor && successor->getSequenceId() == track->getSequenceId()) {
      return mPlaySequence[i].track;
    }
  }
  return Track::Ptr();
}

Track::Ptr PlayQueue::refusedTrack(const TrackURI& uri, const Error& refusal) const {
  Track::Ptr track = Track::create(uri, mSettings.makeTrackConfig());
  ENGINE_LOG(error) << "Track creation error due to error " << refusal;
  track->setError(refusal);
  return track;
}

void PlayQueue::prepareNextTracks() {
  ENGINE_LOG(trace) << "Preparing next track ";
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  // Looking at the last entry is enough, since built entries form a run at the front. It also
  // guarantees that the search below finds an entry.
  if (mPlaySequence.empty() || mPlaySequence.back().track) {
    mPreparedToEnd = true;
    return;
  }
  mPreparedToEnd = false;
  const auto entry = std::find_if(mPlaySequence.begin(), mPlaySequence.end(),
                                  [](const PlayQueueEntry& e) { return !e.track; });
  // An index and a copied URI outlive a change to the vector during createTrack, which an iterator
  // would not.
  const size_t position = static_cast<size_t>(entry - mPlaySequence.begin());
  TrackReadyCallback onSuccess = makeSuccessCallback();
  const TrackURI uri = TrackURI::fromSequenceEntry(entry->entry);
  const Error refusal = mTrackFactory->checkPlayability(mStreamOnWifiOnly, uri, mOfflineMode);
  Track::Ptr track;
  if (refusal.isError()) {
    track = refusedTrack(uri, refusal);
  } else {
    track = mTrackFactory->createTrack(uri, mSettings.makeTrackConfig(), onSuccess, mOnTrackFailed);
    if (!track) {
      // Without a track the entry would wait for one for ever; a failed one
      // is reported and passed like any other.
      ENGINE_LOG(error) << "TrackFactory returned a nullptr Track::Ptr";
      track = refusedTrack(uri, Error(Error::kUnsupportedUri));
    }
  }
  // A builder may call back inside createTrack and change the queue; the
  // entry is found again by its number.
  if (position < mPlaySequence.size() &&
      mPlaySequence[position].entry.sequenceId == uri.getSequenceId()) {
    mPlaySequence[position].track = track;
  } else {
    const auto again = find(uri.getSequenceId());
    // If the entry has left the queue meanwhile, the new Track is not stored.
    if (again != mPlaySequence.end()) again->track = track;
  }
}

// The Track is not put in the queue, yet its success callback still passes through onTrackReady. A
// refusal comes back as a Track with an error, not as an empty pointer.
Track::Ptr PlayQueue::createTrack(const TrackURI& uri) {
  const Error refusal = mTrackFactory->checkPlayability(mStreamOnWifiOnly, uri, mOfflineMode);
  if (refusal.isError()) return refusedTrack(uri, refusal);
  Track::Ptr track = mTrackFactory->createTrack(uri, mSettings.makeTrackConfig(),
                                                makeSuccessCallback(), mOnTrackFailed);
  if (!track) return refusedTrack(uri, Error(Error::kUnsupportedUri));
  track->setError(Error(Error::kNoError));
  return track;
}

void PlayQueue::onTrackReady(Track::Ptr track, std::shared_ptr<PrebufferController> controller) {
  // A builder that hands the build on ("veyraurl") reports another Track
  // than the one it first returned; the entry must play the built one.
  const auto entry = find(track->getSequenceId());
  // Tracks made outside the queue have no entry; their controller is still passed on below. The
  // owner's callback must be set before a build can finish, as calling an empty std::function
  // throws.
  if (entry != mPlaySequence.end()) entry->track = track;
  mPreFetcher->addPrebufferController(track->getSequenceId(), controller);
  mOnTrackReady(std::move(track), std::move(controller));
}

void PlayQueue::retryFailedTracks() {
  for (size_t i = 0; i < mPlaySequence.size(); ++i) {
    // Copied, and the loop goes by index, because createTrack may call back and change the vector.
    // The copy also lets the check below tell whether the slot still holds the same failed Track.
    const Track::Ptr failed = mPlaySequence[i].track;
    if (!failed || failed->getError().getCode() != Error::kNetworkRequestFailed) continue;
    TrackReadyCallback onSuccess = makeSuccessCallback();
    const TrackURI uri = failed->getTrackURI();
    const Error refusal = mTrackFactory->checkPlayability(mStreamOnWifiOnly, uri, mOfflineMode);
    if (refusal.isError()) {
      ENGINE_LOG(error) << "Track init failed due to error " << refusal;
      mOnTrackFailed(TrackKey(uri), refusal);
      continue;
    }
    Track::Ptr rebuilt =
        mTrackFactory->createTrack(uri, mSettings.makeTrackConfig(), onSuccess, mOnTrackFailed);
    // Without a new Track the failed one stays, so the built entries stay a
    // run at the front.
    if (rebuilt && i < mPlaySequence.size() && mPlaySequence[i].track == failed) {
      mPlaySequence[i].track = rebuilt;
    }
  }
}

void PlayQueue::setOfflineMode(bool offline) {
  const bool previous = mOfflineMode;
  mOfflineMode = offline;
  // The new mode is stored first because the playability check reads it. Only a change from
  // offline to online prepares, and just one entry; the event goes out even when nothing changed.
  if (previous != offline && !offline) prepareNextTracks();
  PlayQueueOfflineModeChangedEvent::publish(offline);
}

void PlayQueue::setStreamOnWifiOnly(bool wifiOnly) {
  const bool previous = mStreamOnWifiOnly;
  mStreamOnWifiOnly = wifiOnly;
  // Lifting the restriction starts a preparation only while the network source reads "OTA";
  // setting it starts none.
  if (previous && !wifiOnly && NetworkStatus::getNetworkSource() == "OTA") prepareNextTracks();
  PlayQueueStreamOnWifiOnlyChangedEvent::publish(wifiOnly);
}

}  // namespace plenkor
