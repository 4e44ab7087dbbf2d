/*
 * Turns playback events into per-track metrics. Events arrive through listen on the application
 * callback thread and change a TrackState record, looked up by sequence id; at the turning points
 * (streaming start, stall end, pause, seek, failure, end) the record goes to mPublisher. A record
 * can begin before its track is current, from a play request, fragment, fetch or frame queue
 * event, so onCurrentTrackChanged resets some fields and keeps others. A stretch of playback is
 * closed by finishPlayback, and finishTrack removes the record. mTransferSpeed and the pending
 * skip are shared by all tracks.
 */
#include "engine/MetricsAggregator.h"

#include "audio/AudioPipelineEvents.h"
#include "audio/FrameQueueEvents.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/TrackSchemes.h"
#include "engine/MetricsAggregatorEvents.h"
#include "engine/MetricsAggregatorInternal.h"
#include "engine/MetricsAggregatorPublisher.h"
#include "metrics/FragmentLoaderCompleteEvent.h"
#include "metrics/Metrics.h"
#include "metrics/NegativeIPDEvent.h"
#include "metrics/StreamType.h"
#include "metrics/TrackComponentFetchResults.h"
#include "metrics/TrackComponentFetchResultsEvent.h"
#include "services/ServiceErrorMapping.h"
#include "storage/DownloadStorage.h"
#include "tracks/Track.h"
#include "tracks/TrackFragmentChangedEvent.h"
#include "tracks/ZelnSubstitutedEvent.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>

namespace plenkor {

namespace {

using SteadyTime = MonotonicClock::Clock::time_point;
using metrics_aggregator::kThreadMessage;
using metrics_aggregator::millisBetween;

// Counts from the steady clock's own epoch, so the number is not a time of day; two of them can
// only be compared with each other.
int64_t millisOf(SteadyTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// The label of a termination reason; none for a value outside the table.
std::optional<std::string> terminationText(AudioPipeline::TerminationReason reason) {
  switch (reason) {
    case AudioPipeline::kEndOfSequence:
      return "trackFinished";
    case AudioPipeline::kUserPaused:
    case AudioPipeline::kConcurrencyLimitReached:
      return "userStop";
    case AudioPipeline::kTrackFailed:
      return "error";
    case AudioPipeline::kSessionInterrupted:
      return "systemStop";
  }
  return std::nullopt;
}

// Gives no label for a reason outside the table, and onResume then leaves the recorded one as it
// was.
std::optional<std::string> initiationText(AudioPipeline::InitiationReason reason) {
  switch (reason) {
    case AudioPipeline::kUserRequested:
    case AudioPipeline::kRemoteStreamTerminated:
      return "userStart";
    case AudioPipeline::kSessionRestored:
      return "systemStart";
  }
  return std::nullopt;
}

}  // namespace

// Subscribing has to wait until the shared_ptr owns the object: inside the constructor
// weak_from_this would be empty, and each handler's lock would fail, dropping every event.
std::shared_ptr<MetricsAggregator> MetricsAggregator::create() {
  std::shared_ptr<MetricsAggregator> aggregator(new MetricsAggregator());
  aggregator->subscribe();
  return aggregator;
}

MetricsAggregator::MetricsAggregator() : mPublisher(mTransferSpeed) {
  // With a load factor of 1, at least 8 buckets let the first eight records in without a rehash.
  mTrackStates.max_load_factor(1.0f);
  mTrackStates.rehash(8);
}

MetricsAggregator::~MetricsAggregator() = default;

// Subscribes one handler for an event type. The callback holds a weak pointer, so a subscription
// does not keep the aggregator alive, and an event that comes after its end is dropped; the lock
// then keeps it alive while the handler runs.
template <typename Event, typename Handler>
void MetricsAggregator::listen(Handler handler) {
  std::weak_ptr<MetricsAggregator> weak = weak_from_this();
  mSubscriptions.push_back(Broker::subscribe(
      Event::kName,
      [weak, handler](const AnyArgs& args) {
        std::shared_ptr<MetricsAggregator> self = weak.lock();
        if (!self) return;
        std::optional<typename Event::Values> values;
        try {
          values.emplace(Event::read(args));
        } catch (const std::exception& e) {
          // A publisher that bypassed the typed helper: drop the event rather
          // than let a handler throw on the pool.
          ENGINE_LOG(error) << "Ignoring malformed event " << Event::kName << ": " << e.what();
          return;
        }
        // Spreads the tuple over the handler's parameters, so each lambda in subscribe must take
        // the values in the order of Event::Values. This stands outside the try: an exception from
        // a handler is not mistaken for a malformed event.
        std::apply([&](const auto&... value) { handler(*self, value...); }, *values);
      },
      Dispatcher::kApplicationCallbackThread));
}

// The handlers share the records without taking a lock here, so a new one must also be subscribed
// through listen to run on the same callback thread. Values a handler does not need are left
// unnamed.
void MetricsAggregator::subscribe() {
  listen<AudioPipelineCurrentTrackChangedEvent>(
      [](MetricsAggregator& self, const TrackKey& key, const std::string& buffering, SteadyTime,
         int32_t, int32_t previousId, bool, QualitySetting setting) {
        self.onCurrentTrackChanged(key, buffering, previousId, setting);
      });
  listen<AudioPipelineTrackInitFailedEvent>(
      [](MetricsAggregator& self, const TrackKey& key, const Error& error,
         const std::string& reason,
         SteadyTime time) { self.onTrackInitFailed(key, error, reason, time); });
  listen<AudioPipelineSeekEvent>([](MetricsAggregator& self, const std::shared_ptr<Track>& track,
                                    int64_t position,
                                    SteadyTime time) { self.onSeek(track, position, time); });
  listen<AudioPipelineSkipToNextEvent>(
      [](MetricsAggregator& self, SteadyTime time, int32_t id, int64_t duration) {
        self.onSkipToNext(time, id, duration);
      });
  listen<AudioPipelineUserStopCurrentPlayRequestedTrackEvent>(
      [](MetricsAggregator& self, int32_t id) { self.onUserStop(id); });
  listen<FrameQueueTrackChangedEvent>([](MetricsAggregator& self, SteadyTime time, int32_t endedId,
                                         int64_t, int64_t playedMs, int32_t startingId, int64_t,
                                         int64_t endedDurationMs, const AudioAttributes&) {
    self.onFrameQueueTrackChanged(time, endedId, playedMs, startingId, endedDurationMs);
  });
  listen<FrameQueuePlaybackResumedEvent>([](MetricsAggregator& self, SteadyTime time, int32_t id) {
    self.onPlaybackResumed(time, id);
  });
  listen<TrackFragmentChangedEvent>(
      [](MetricsAggregator& self, int32_t id, uint32_t, uint32_t, bool, bool, int32_t,
         const std::vector<int32_t>&,
         PlayerAudioQuality quality) { self.onFragmentChanged(id, quality); });
  listen<AudioPipelinePauseEvent>([](MetricsAggregator& self, int32_t id, int64_t position, bool,
                                     AudioPipeline::TerminationReason reason, int64_t duration,
                                     SteadyTime time, const std::shared_ptr<Track>& track) {
    self.onPause(id, position, reason, duration, time, track);
  });
  listen<AudioPipelineResumeEvent>(
      [](MetricsAggregator& self, int32_t id, int64_t, bool,
         AudioPipeline::InitiationReason reason) { self.onResume(id, reason); });
  listen<AudioPipelinePlayEvent>(
      [](MetricsAggregator& self, SteadyTime time, int32_t id) { self.onPlay(time, id); });
  listen<FragmentLoaderCompleteEvent>(
      [](MetricsAggregator& self, SteadyTime time, int64_t duration, uint64_t bytes) {
        self.onFragmentLoaderComplete(time, duration, bytes);
      });
  listen<AudioPipelineStallBeginEvent>([](MetricsAggregator& self, int32_t id, int64_t position,
                                          SteadyTime time,
                                          bool) { self.onStallBegin(id, position, time); });
  listen<AudioPipelineStallEndEvent>(
      [](MetricsAggregator& self, int32_t id, int64_t duration, const std::string& buffering,
         SteadyTime time) { self.onStallEnd(id, duration, buffering, time); });
  listen<FrameQueueSeekFinishedEvent>(
      [](MetricsAggregator& self, SteadyTime requested, SteadyTime finished, int32_t id, int32_t) {
        self.onSeekFinished(requested, finished, id);
      });
  listen<TrackComponentFetchResultsEvent>(
      [](MetricsAggregator& self, SteadyTime, int32_t id,
         const TrackComponentFetchResults& results) { self.onFetchResults(id, results); });
  listen<ZelnSubstitutedEvent>([](MetricsAggregator& self, const TrackKey& key,
                                  const std::optional<std::string>& substitute) {
    self.onZelnSubstituted(key, substitute);
  });
}

// The id is both the map key and the constructor argument of a new record; an existing record is
// returned unchanged. The cast must match the one in findTrackState: -1 becomes 4294967295 in
// both.
TrackState& MetricsAggregator::getOrCreateTrackState(int32_t id) {
  const auto key = static_cast<uint32_t>(id);
  return mTrackStates.try_emplace(key, key).first->second;
}

TrackState* MetricsAggregator::findTrackState(int32_t id) {
  auto found = mTrackStates.find(static_cast<uint32_t>(id));
  return found == mTrackStates.end() ? nullptr : &found->second;
}

// For handlers that must not begin a record: it returns null when there is none, and the caller
// then ignores the event. The log level tells an expected miss from an unexpected one.
TrackState* MetricsAggregator::lookUp(int32_t id) {
  TrackState* state = findTrackState(id);
  if (state != nullptr) return state;
  // Id 0 is no track: the pipeline pauses and resumes with none current
  // (after the last one ended, say), which is no fault; nor is the pause that
  // follows the end of a track whose record is already closed.
  const bool ended = std::find(mEndedIds.begin(), mEndedIds.end(), id) != mEndedIds.end();
  if (id == 0 || ended) {
    ENGINE_LOG(debug) << "No state found for track with ID " << id;
  } else {
    ENGINE_LOG(warning) << "No state found for track with ID " << id;
  }
  return nullptr;
}

// May run before the track is current. onCurrentTrackChanged does not reset playInitiated, so the
// initial delay can still be measured from this moment.
void MetricsAggregator::onPlay(SteadyTime time, int32_t id) {
  if (id == 0) return;
  TrackState& state = getOrCreateTrackState(id);
  state.playInitiated = time;
  state.playRequested = time;
}

// Prepares the record for a new play of the track. What may have been learnt ahead stays: the time
// play was initiated, the audio quality, the CDN type, the cache state and the substitute item.
void MetricsAggregator::onCurrentTrackChanged(const TrackKey& key, const std::string& buffering,
                                              int32_t previousId, QualitySetting qualitySetting) {
  const int32_t id = key.getSequenceId();
  if (id == 0) return;

  if (TrackState* previous = findTrackState(previousId)) {
    // A track closed by a pause is done once another one is current; the
    // flag keeps a later end of the track from reporting it again.
    if (previous->playbackEnded && !previous->finishedReported) {
      mPublisher.publishTrackFinished(*previous, previous->furthestPosition);
    }
  }

  TrackState& state = getOrCreateTrackState(id);
  // Both are read before the reset below, which sets ipd to 0. A pending start means the frame
  // queue told its change first, when the track's kind was still unknown.
  const bool startPending = state.streamingStartPending;
  const int64_t pendingIpd = state.ipd;
  const TrackURI& uri = key.getTrackURI();
  const std::string scheme = uri.getScheme();
  state.trackUri = uri;
  // Uses the quality onFragmentChanged may already have stored, which is why that field is not
  // reset here.
  state.inQuickplayStore = DownloadStorage::isTrackInQuickplayStore(uri, state.audioQuality);
  state.downloaded = isDownloadedZelnScheme(scheme);
  // A downloaded track that is in the quickplay store does not count as local, so its streaming
  // start and rebuffering are published like those of a streamed track.
  state.local = isFileScheme(scheme) || (state.downloaded && !state.inQuickplayStore);
  state.live = isLiveScheme(scheme) || isStaticMcidScheme(scheme);
  // Set once local and live are worked out, as announceStreamingStart takes it as leave to rely on
  // them.
  state.kindKnown = true;
  state.initFailed = false;
  state.playbackEnded = false;
  state.rebufferCount = 0;
  state.ipd = 0;
  state.furthestPosition = 0;
  state.bufferingState = buffering;
  state.terminationReason.reset();
  state.initiationReason = "userStart";
  state.streamType = Metrics::streamTypeOf(uri.getURI());
  state.stallPosition = 0;
  state.stallDuringSeek = false;
  state.stallBegin.reset();
  state.failureReason.reset();
  state.finishedReported = false;
  state.qualitySetting = qualitySetting;

  if (mNextBySkip) {
    state.initiationReason = "userNext";
    // Its audio may resume before the frame queue tells the change; the
    // skip is what started it.
    if (!state.playInitiated) state.playInitiated = mSkipRequestedAt;
    // The skip is used up by the first track that becomes current after it; otherwise the one
    // after that would be labelled userNext too.
    mNextBySkip = false;
  }
  if (startPending) {
    // The audio began before this track was current: its delay was measured then.
    state.ipd = pendingIpd;
    announceStreamingStart(state);
  }
}

// Publishes the start of a track that is not local, or puts it off while its kind is unknown.
// Frame queue first: pending becomes true, and onCurrentTrackChanged calls again with the kind
// known, which clears it and publishes. Current track first: it is published at once when the
// frame queue tells the change.
void MetricsAggregator::announceStreamingStart(TrackState& state) {
  state.streamingStartPending = !state.kindKnown;
  if (state.kindKnown && !state.local) mPublisher.publishStreamingInitiated(state);
}

// Id 0 stands for no track. 0 to 5 is a first start, 5 to 6 a change of track and 5 to 0 an end
// with nothing after it. If 5 has no record, 6 still gets one, but no delay is measured and
// nothing is published.
void MetricsAggregator::onFrameQueueTrackChanged(SteadyTime time, int32_t endedId, int64_t playedMs,
                                                 int32_t startingId, int64_t endedDurationMs) {
  TrackState* starting = startingId != 0 ? &getOrCreateTrackState(startingId) : nullptr;

  if (endedId == 0 && starting != nullptr) {
    onTrackChangedTrackInit(*starting, time);
    return;
  }

  TrackState* ended = endedId != 0 ? findTrackState(endedId) : nullptr;
  if (ended == nullptr) {
    if (starting != nullptr) {
      ENGINE_LOG(error) << "No state found for the preivous track with ID " << endedId
                        << " while the next track ID is " << startingId;
    }
    return;
  }

  if (starting == nullptr) {
    endStallOnInterrupt(*ended, time, endedDurationMs);
  } else {
    // The starting track is handled before finishTrack, because it reads the ended track's
    // termination reason, which finishTrack clears before it erases the record.
    onTrackChangedUserNext(*ended, *starting, time);
    announceStreamingStart(*starting);
  }
  finishTrack(*ended, time, playedMs);
}

// First audio with no track before it: play initiated at 1000 ms and audio at 1350 ms give an
// initial delay of 350.
void MetricsAggregator::onTrackChangedTrackInit(TrackState& starting, SteadyTime time) {
  if (starting.playInitiated) {
    starting.ipd = computeIpd(time, *starting.playInitiated, "onTrackChangedTrackInit");
  } else {
    ENGINE_LOG(warning) << "No play initiated time recorded for track: " << starting.sequenceId;
  }
  starting.playbackStart = time;
  announceStreamingStart(starting);
}

void MetricsAggregator::onTrackChangedUserNext(const TrackState& ended, TrackState& starting,
                                               SteadyTime time) {
  starting.playbackStart = time;
  // The track was left by a skip while it played. The delay runs from the skip to the first audio
  // of the next track: a skip at 2000 ms and audio at 2300 ms give 300.
  if (ended.terminationReason == std::optional<std::string>("userNext") && !ended.playbackEnded) {
    starting.playInitiated = time;
    starting.ipd = computeIpd(time, ended.skipRequested, "onTrackChangedUserNext");
    starting.initiationReason = "userNext";
  } else if (starting.ipd == 0) {
    // A track that follows without a skip starts without delay.
    starting.playInitiated = time;
    starting.initiationReason = "trackFinished";
  }
}

// Closes what is still open and drops the record. After a pause playbackEnded is true and the
// termination has been published, so only the finish remains. The default reason must be set
// first, as finishPlayback publishes the record and then clears the reason.
void MetricsAggregator::finishTrack(TrackState& ended, SteadyTime time, int64_t playedMs) {
  if (!ended.terminationReason) ended.terminationReason = "trackFinished";
  if (!ended.playbackEnded) finishPlayback(ended, time);
  if (!ended.finishedReported) mPublisher.publishTrackFinished(ended, playedMs);
  // The id is remembered for lookUp, so that a late pause is not logged as a warning; the oldest
  // goes once more than kEndedIdsKept are held.
  mEndedIds.push_back(static_cast<int32_t>(ended.sequenceId));
  if (mEndedIds.size() > kEndedIdsKept) mEndedIds.pop_front();
  // The argument refers into this record, so neither this method nor its caller may use it from
  // here on.
  mTrackStates.erase(ended.sequenceId);
}

void MetricsAggregator::onPlaybackResumed(SteadyTime time, int32_t id) {
  TrackState* state = findTrackState(id);
  if (state == nullptr) {
    ENGINE_LOG(error) << "Unable to find TrackState for UniqueID " << id;
    return;
  }
  if (state->playInitiated) {
    state->ipd = computeIpd(time, *state->playInitiated, "onPlaybackResumed");
  } else {
    // Nothing to measure from: the delay stays as it was.
    ENGINE_LOG(warning) << "No play initiated time recorded for track: " << id;
  }
  state->playbackStart = time;
  // For a live track each resume is published as a streaming start. Other tracks get theirs
  // through announceStreamingStart.
  if (state->live) mPublisher.publishStreamingInitiated(*state);
}

// Closes the current stretch once. A second pause without a resume between them can still raise
// the furthest position and end a stall, but publishes no second termination.
void MetricsAggregator::onPause(int32_t id, int64_t positionMs,
                                AudioPipeline::TerminationReason reason, int64_t durationMs,
                                SteadyTime time, const std::shared_ptr<Track>& track) {
  TrackState* state = lookUp(id);
  if (state == nullptr) return;
  state->furthestPosition = std::max(state->furthestPosition, positionMs);
  endStallOnInterrupt(*state, time, durationMs);
  if (state->playbackEnded) return;

  // A reason without a label leaves the one already recorded, such as the userNext of a skip.
  if (std::optional<std::string> text = terminationText(reason)) state->terminationReason = text;
  // Paused at position 0, the wait so far becomes the initial delay: play initiated at 1000 ms and
  // a pause handled at 1800 ms give 800.
  if (positionMs == 0 && state->playInitiated) {
    state->ipd = computeIpd(systemClock().monotonic(), *state->playInitiated, "onPause");
  }
  finishPlayback(*state, time);
  // Set after the stretch is closed; it keeps finishTrack, onSeek and a further pause from
  // publishing the termination again until onResume clears it.
  state->playbackEnded = true;
  if (track) state->bufferingState = track->getLatchedPrebufferState();
}

void MetricsAggregator::onResume(int32_t id, AudioPipeline::InitiationReason reason) {
  TrackState* state = lookUp(id);
  if (state == nullptr) return;
  state->playbackEnded = false;
  if (std::optional<std::string> text = initiationText(reason)) state->initiationReason = *text;
}

// A seek during playback splits it in two: the stretch so far ends as trackScrub and the next one
// begins as trackScrub. After a pause no stretch is open, so the reasons stay as they are.
void MetricsAggregator::onSeek(const std::shared_ptr<Track>& track, int64_t positionMs,
                               SteadyTime time) {
  if (!track) {
    // A seek without a current track names no state.
    ENGINE_LOG(warning) << "No state found for track with ID " << 0;
    return;
  }
  TrackState* state = lookUp(track->getSequenceId());
  if (state == nullptr) return;
  state->seekPending = true;
  // Seeking back does not lower it: from 90000 to 10000 it stays at 90000.
  state->furthestPosition = std::max(state->furthestPosition, positionMs);
  if (!state->playbackEnded) {
    state->terminationReason = "trackScrub";
    finishPlayback(*state, time);
    // Changed after finishPlayback, so the record published there still carries the reason for
    // which the closed stretch began.
    state->initiationReason = "trackScrub";
  }
  state->bufferingState = track->getLatchedPrebufferState();
}

void MetricsAggregator::onSeekFinished(SteadyTime requested, SteadyTime finished, int32_t id) {
  TrackState* state = lookUp(id);
  if (state == nullptr) return;
  // After a seek the delay is that of the seek itself: requested at 5000 ms and finished at 5240
  // ms gives 240.
  state->ipd = computeIpd(finished, requested, "onSeekFinished");
  state->seekPending = false;
  state->playbackStart = finished;
  ENGINE_LOG(debug) << "recalculated IPD for track ID " << id << " at " << state->ipd;
}

// Marks both sides of the skip: the track being left gets its reason and time for
// onTrackChangedUserNext, and the flag waits for the next current track. With no record for the
// id, neither is set.
void MetricsAggregator::onSkipToNext(SteadyTime time, int32_t id, int64_t durationMs) {
  TrackState* state = lookUp(id);
  if (state == nullptr) return;
  state->terminationReason = "userNext";
  state->skipRequested = time;
  mNextBySkip = true;
  mSkipRequestedAt = time;
  // The stall must be closed here, as a change to a following track in onFrameQueueTrackChanged
  // does not close it.
  endStallOnInterrupt(*state, time, durationMs);
}

// The reason waits in the record until a stretch closes. finishTrack keeps it, while onPause
// replaces it when its own reason has a label.
void MetricsAggregator::onUserStop(int32_t id) {
  if (TrackState* state = lookUp(id)) state->terminationReason = "userStop";
}

void MetricsAggregator::onStallBegin(int32_t id, int64_t positionMs, SteadyTime time) {
  TrackState* state = lookUp(id);
  if (state == nullptr) return;
  if (positionMs == 0) {
    // Audio has not started yet: the wait counts toward the initial delay.
    ENGINE_LOG(debug) << "Stall at track start";
    // The measurement starts anew from the stall: beginning at 1200 ms and ending at 1500 ms, it
    // gives a delay of 300 in onStallEnd, whenever play was requested.
    state->playInitiated = time;
  }
  state->stallBegin = time;
  state->stallPosition = positionMs;
  // Copied now, because the seek may finish and clear seekPending before the stall ends.
  state->stallDuringSeek = state->seekPending;
}

void MetricsAggregator::onStallEnd(int32_t id, int64_t durationMs, const std::string& buffering,
                                   SteadyTime time) {
  TrackState* state = lookUp(id);
  if (state == nullptr) return;
  if (!state->stallBegin) {
    // Every start begins stalled (nothing rendered yet) and its first audio
    // ends that state with no begin of its own: no fault.
    ENGINE_LOG(debug) << "No kStallBegin recorded for ID " << id;
    return;
  }
  state->bufferingState = buffering;
  // A stall past position 0 is rebuffering unless the track is local or was seeking: from 10000 to
  // 10750 ms it is published as 750. One at position 0 updates the initial delay instead.
  if (state->stallPosition != 0) {
    if (!state->local && !state->stallDuringSeek) {
      mPublisher.publishRebuffering(*state, millisBetween(*state->stallBegin, time), durationMs);
      // Raised after publishing, so the record handed over counts the earlier rebufferings: 0 for
      // the first.
      ++state->rebufferCount;
    }
  } else if (state->playInitiated) {
    state->ipd = computeIpd(time, *state->playInitiated, "onStallEnd");
  }
  clearStall(*state);
}

// Publishes an open rebuffering when a pause, a skip or the end of the track cuts it short.
// Clearing it makes a later onStallEnd find no begin, so the same stall is not counted twice.
void MetricsAggregator::endStallOnInterrupt(TrackState& state, SteadyTime time,
                                            int64_t durationMs) {
  // A stall at the start of the track or during a seek is not rebuffering;
  // it stays open until its own end.
  if (state.local || !state.stallBegin || state.stallPosition == 0 || state.stallDuringSeek) return;
  mPublisher.publishRebuffering(state, millisBetween(*state.stallBegin, time), durationMs);
  ++state.rebufferCount;
  clearStall(state);
}

// stallPosition may stay stale, as it is read only while stallBegin is set.
void MetricsAggregator::clearStall(TrackState& state) {
  state.stallBegin.reset();
  state.stallDuringSeek = false;
}

void MetricsAggregator::onFragmentChanged(int32_t id, PlayerAudioQuality quality) {
  if (id == 0) return;
  // The next track's decoder reads its first fragment while the track before
  // it still plays, before it becomes current: its quality is kept for it
  // then, and its record begins here.
  getOrCreateTrackState(id).audioQuality = quality;
}

// The failure is published while the reason is still in the record, since finishPlayback clears
// it. initFailed holds until the track becomes current again, so a later pause or end publishes no
// termination for it.
void MetricsAggregator::onTrackInitFailed(const TrackKey& key, const Error& error,
                                          const std::string& reason, SteadyTime time) {
  TrackState* state = lookUp(key.getSequenceId());
  if (state == nullptr) return;
  state->terminationReason = reason;
  state->initFailed = true;
  state->failureReason = mapVexlStatus(error);
  if (!state->local) {
    mPublisher.publishStreamingInitFailed(*state);
  }
  // Publishes nothing now that the failure is recorded; it only closes the
  // stretch of playback.
  finishPlayback(*state, time);
}

void MetricsAggregator::onFetchResults(int32_t id, const TrackComponentFetchResults& results) {
  if (id == 0) return;
  TrackState& state = getOrCreateTrackState(id);
  // The first CDN type known is kept for the track, whatever later fetches report.
  if (!state.cdnType) state.cdnType = results.getCdnType();
  // Merges the results of all fetches. Hits alone give FULL and misses alone NONE; a hit followed
  // by a miss gives PARTIAL, which then stays. A hit or miss after UNKNOWN also gives PARTIAL, and
  // a result without a status changes nothing once a state is set.
  std::optional<std::string>& cache = state.cacheState;
  switch (results.getCacheStatus()) {
    case TrackComponentFetchResults::kHit:
      cache = (!cache || *cache == "FULL") ? "FULL" : "PARTIAL";
      break;
    case TrackComponentFetchResults::kMiss:
      cache = (!cache || *cache == "NONE") ? "NONE" : "PARTIAL";
      break;
    case TrackComponentFetchResults::kNone:
      if (!cache) cache = "UNKNOWN";
      break;
    default:
      break;
  }
}

void MetricsAggregator::onZelnSubstituted(const TrackKey& key,
                                          const std::optional<std::string>& substitute) {
  TrackState& state = getOrCreateTrackState(key.getSequenceId());
  // An event without a substitute clears an earlier one.
  state.substituteItem = substitute;
  if (substitute) {
    ENGINE_LOG(info) << "ZELN substituted. Request ZELN: " << key.getTrackURI()
                     << ", Substitute ZELN: " << *substitute;
  }
}

// The samples belong to no track: they add up until finishPlayback clears them for a track that is
// not local.
void MetricsAggregator::onFragmentLoaderComplete(SteadyTime time, int64_t durationMs,
                                                 uint64_t bytes) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kThreadMessage);
  mTransferSpeed.add(time, durationMs, bytes);
}

// Ends a stretch of playback, not the track. It leaves playbackEnded to the caller: onPause sets
// it, while onSeek does not, as playback goes on. Publishing comes before the clearing, because
// the publisher was built on mTransferSpeed and the record still holds the reason; a reason left
// behind would be taken for that of the next stretch.
void MetricsAggregator::finishPlayback(TrackState& state, SteadyTime time) {
  if (!state.initFailed) mPublisher.publishPlaybackTerminated(state, time);
  if (!state.local) mTransferSpeed.clear();
  state.terminationReason.reset();
}

// Takes the end before the start. An end earlier than its start, say 1400 against 1500 ms, is
// logged and reported and counts as 0, which onTrackChangedUserNext reads as no delay measured
// yet.
int64_t MetricsAggregator::computeIpd(SteadyTime end, SteadyTime start, const std::string& step) {
  const int64_t delay = millisBetween(start, end);
  if (delay >= 0) return delay;
  ENGINE_LOG(error) << "Get Negative IPD with value: " << delay
                    << ", the event start time is: " << millisOf(start)
                    << ", the event end time is: " << millisOf(end)
                    << ", current time is: " << millisOf(systemClock().monotonic())
                    << "; From the function : " << step;
  Metrics::report(NegativeIPDEvent(millisOf(start), millisOf(end), step));
  return 0;
}

}  // namespace plenkor
