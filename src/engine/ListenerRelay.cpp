// The listener relay: the engine's events passed on to the host's playback,
// metrics and concurrency listeners through the guard, and the state the
// host's queries read back (audio attributes, offline mode, Wi-Fi only).
#include "engine/ListenerRelay.h"

#include "audio/AudioPipeline.h"
#include "audio/AudioPipelineEvents.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/EventDefinition.h"
#include "core/EventNames.h"
#include "core/HostCallDeferral.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/ThreadCheck.h"
#include "decode/AudioDriverEvents.h"
#include "engine/MetricsAggregatorEvents.h"
#include "engine/PlaybackEngine.h"
#include "storage/PlayerAudioQualityNames.h"
#include "streaming/PlayQueueEvents.h"
#include "tracks/TrackEvents.h"

#include <plenkor/ConcurrencyListener.h>
#include <plenkor/EngineError.h>
#include <plenkor/MetricsListener.h>
#include <plenkor/PlaybackListener.h>
#include <plenkor/StreamingStatusResponse.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace plenkor {

namespace {

// Event payloads are unpacked here and turned into calls on the host's listeners, most of them
// through notifyClient. What the host hears of a track is joined from two sides: the decode side
// reports in onCurrentTrackChanged and onTrackInitFailed, the render side, which can reach a track
// later, in onTrackChanged. They share the track ids that decide which of them tells a start, a
// skip or an end, and an end may wait for the pause seen by onPlaybackPaused. Those four assert
// the application callback thread, which keeps their steps in order; the last audio attributes are
// also read by queries and have a mutex.
constexpr const char* kCallbackThreadRule =
    "Callbacks to the app must happen on the application callback thread";

// "AudioPipeline.SeekFailed" has no publisher; the engine still hears it,
// with the failure's code.
using SeekFailedEvent = EventDefinition<EventNames::kAudioPipelineSeekFailed, Error::Code>;

// For PlaybackListener and seekFailed the text ends in "PlaybackListener::seekFailed". Both names
// are plain strings that nothing checks against the method really called, so a renamed listener
// method needs its string changed too.
std::string describeCall(const char* interfaceName, const char* method) {
  return std::string("Caught exception from client callback: ") + interfaceName + "::" + method;
}

}  // namespace

// The pointers are dereferenced later without a null test, so all three listeners must be set.
ListenerRelay::ListenerRelay(std::shared_ptr<PlaybackListener> playbackListener,
                             std::shared_ptr<MetricsListener> metricsListener,
                             std::shared_ptr<ConcurrencyListener> concurrencyListener)
    : mPlaybackListener(std::move(playbackListener)),
      mMetricsListener(std::move(metricsListener)),
      mConcurrencyListener(std::move(concurrencyListener)) {}

DeviceCapability ListenerRelay::getDeviceCapability() {
  return getAudioAttributes().deviceCapability;
}

// Answers a copy made under the mutex, so the caller can keep it while a handler stores new
// attributes. The mutex is taken here, so code that already holds it should not call this or
// getDeviceCapability.
AudioAttributes ListenerRelay::getAudioAttributes() {
  MutexLock lock(mAttributesMutex);
  return mLastAudioAttributes;
}

// method serves only the text for a caught exception; call is what reaches the listener. Whatever
// call captures must be held by value, since it may outlive the caller's locals.
void ListenerRelay::notifyPlayback(const char* method,
                                   const std::function<void(PlaybackListener&)>& call) {
  // Copies: the call may be made after this handler has returned.
  std::shared_ptr<PlaybackListener> listener = mPlaybackListener;
  notifyClient([listener, call] { call(*listener); }, describeCall("PlaybackListener", method));
}

void ListenerRelay::reportNotInitialized() {
  const EngineError error = EngineError::fromError(Error(Error::kEngineNotInitialized));
  // The failure belongs to a call and not to a track, so it carries id 0, which the track handlers
  // below use for no track. No track state is touched, so the settings may report from any host
  // thread.
  notifyPlayback("trackPlaybackFailed",
                 [error](PlaybackListener& listener) { listener.trackPlaybackFailed(0, error); });
}

void ListenerRelay::connectPipelineSignals(AudioPipeline& pipeline) {
  // Not guarded: an exception from the host reaches the pool's handler.
  std::shared_ptr<PlaybackListener> listener = mPlaybackListener;
  // The lambdas hold the listener itself and not the relay, so a progress or mute call that is
  // still queued keeps its target alive and needs nothing from this object.
  pipeline.mProgressSignal.connect(Dispatcher::bindCallback(
      Dispatcher::kApplicationCallbackThread, [listener](int32_t sequenceId, int64_t positionMs) {
        listener->playbackProgressed(sequenceId, positionMs);
      }));
  pipeline.mMutedSignal.connect(
      Dispatcher::bindCallback(Dispatcher::kApplicationCallbackThread,
                               [listener](bool muted) { listener->mutedChanged(muted); }));
}

// Handles the render side's move from one track to another. From 0 to 7 the host hears
// startedPlayback(7), from 7 to 8 skippedToNextTrack(8, 7). From 7 to 0 neither is told, because
// the end of the queue is announced from the decode side's event through announceEnd.
void ListenerRelay::onTrackChanged(const CallbackTurn&, const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const auto event = FrameQueueTrackChangedEvent::read(values);
  const int32_t previous = std::get<1>(event);
  const int32_t next = std::get<4>(event);
  AudioAttributes attributes = std::get<7>(event);
  // The capability in the event is replaced by the last one stored, so a track change keeps it as
  // it was; a new one comes in through onAudioAttributesChangedMidPlayback. This read takes the
  // mutex, so it stands outside the locked block below.
  attributes.deviceCapability = getDeviceCapability();

  ENGINE_LOG(info) << "Track changed event: current track = " << previous
                   << ", next track = " << next;
  // Only a change that starts from the track now heard counts. After 7 to 8 has been handled, a
  // second event from 7 finds 8 here and is dropped whole, so it neither repeats the skip nor
  // overwrites the attributes.
  if (previous != mCurrentTrackId.load()) return;
  mCurrentTrackId = next;
  // The render side reached the track the decode side moved on to: the
  // change is told here, not by a failure of that track.
  if (next != 0 && next == mDecodeCurrentId) mDecodeLeftId = 0;
  if (previous == 0 && next != 0) {
    notifyPlayback("startedPlayback",
                   [next](PlaybackListener& listener) { listener.startedPlayback(next); });
  } else if (previous != 0 && next != 0) {
    // Told when the next track is heard, as its start and its attributes
    // are: the decode side moves on while the previous one still plays, and
    // its progress reports come until its last frame.
    notifyPlayback("skippedToNextTrack", [next, previous](PlaybackListener& listener) {
      listener.skippedToNextTrack(next, previous);
    });
  }
  {
    // The block lets go of the mutex before the host is told, as a listener may ask for the
    // attributes from inside its callback.
    MutexLock lock(mAttributesMutex);
    mLastAudioAttributes = attributes;
  }
  onAudioAttributesChanged(attributes);
}

// Only tells the host; both callers have stored the attributes before. Attributes with a sample
// rate of 0 are therefore visible to getAudioAttributes although no callback announced them.
void ListenerRelay::onAudioAttributesChanged(const AudioAttributes& attributes) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  // A track that starts has no decoded format yet and the end of the queue
  // has none: the host hears the attributes once they are known.
  if (attributes.sampleRate == 0) return;
  const DeviceCapability& device = attributes.deviceCapability;
  ENGINE_LOG(debug) << "Audio Attributes updated: Audio Quality: "
                    << toString(attributes.audioQuality) << ", bitrate: " << attributes.bitrate
                    << ", bit depth: " << attributes.bitDepth
                    << ", sample rate: " << attributes.sampleRate
                    << ", best available bit depth: " << attributes.bestAvailableBitDepth
                    << ", best available sample rate: " << attributes.bestAvailableSampleRate
                    << ", best available audio quality: "
                    << toString(attributes.bestAvailableAudioQuality)
                    << ", device capability: { supports UHD: " << (device.supportsUHD ? 1 : 0)
                    << ", max bit depth: " << device.maxBitDepth
                    << ", max sample rate: " << device.maxSampleRate
                    << "}, downloaded track: " << (attributes.downloadedTrack ? 1 : 0);
  notifyPlayback("audioAttributesChanged", [attributes](PlaybackListener& listener) {
    listener.audioAttributesChanged(attributes);
  });
}

// Follows the decode side, which may be ahead of what is heard. It records where that side is and
// which track it left, and tells the host only when the queue ends, that is, when current is 0 and
// previous is not.
void ListenerRelay::onCurrentTrackChanged(const CallbackTurn&, const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const auto event = AudioPipelineCurrentTrackChangedEvent::read(values);
  const int32_t current = std::get<0>(event).getSequenceId();
  const int32_t previous = std::get<4>(event);
  const bool playing = std::get<5>(event);

  ENGINE_LOG(info) << "Current Track changed event: current track = " << previous
                   << ", next track = " << current;
  mDecodeCurrentId = current;
  // Remembers the track left behind while the render side has yet to reach current. With 7 heard
  // and a change from 7 to 8, this keeps 7 until onTrackChanged arrives at 8 or onTrackInitFailed
  // reports 8. If the render side is already at 8, or the queue has ended, nothing is owed and it
  // is 0.
  mDecodeLeftId = current != 0 && current != mCurrentTrackId.load() ? previous : 0;
  // A change to another track is told by the render side, when it is heard.
  if (previous == 0 || current != 0) return;
  announceEnd(previous, playing);
}

// Covers a next track that fails before it is heard. With 7 heard and 8 being decoded,
// mDecodeCurrentId is 8 and mDecodeLeftId is 7; a failure of 8 announces the end of 7. A failure
// of another track, or of one the render side has already reached, ends nothing here.
void ListenerRelay::onTrackInitFailed(const CallbackTurn&, const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const int32_t failed =
      std::get<0>(AudioPipelineTrackInitFailedEvent::read(values)).getSequenceId();
  // The decode side had moved on to the failed track, which the render side
  // never reaches: nothing else tells the end of the track before it. The
  // failure is told once that track's last frame has been played.
  if (failed == 0 || failed != mDecodeCurrentId || mDecodeLeftId == 0) return;
  const int32_t ended = mDecodeLeftId;
  // Both ids are cleared so that a repeated failure event for the same track stops at the test
  // above instead of announcing the end twice.
  mDecodeLeftId = 0;
  mDecodeCurrentId = 0;
  // If the host has already heard a pause, there may be no further one to wait for, so the end is
  // told at once; otherwise it waits for the next pause.
  announceEnd(ended, !mPauseHeard);
}

// Tells finishedPlayback now, or leaves it to onPlaybackPaused when the track is still sounding.
// There is room for one waiting end, kept in mPendingFinishId and marked by mPendingFinish.
void ListenerRelay::announceEnd(int32_t sequenceId, bool playing) {
  if (playing) {
    // The render side still plays the track's last frames: the host hears of
    // the end with the pause that follows them.
    mPendingFinishId = sequenceId;
    mPendingFinish = true;
  } else {
    notifyPlayback("finishedPlayback", [sequenceId](PlaybackListener& listener) {
      listener.finishedPlayback(sequenceId);
    });
  }
}

// The order of the calls is fixed: the open stall ends first, then the pause is told, then the
// waiting end. If track 7 runs out while stalled, the host hears playbackStalled(false, 7),
// playbackPaused(true) and finishedPlayback(7).
void ListenerRelay::onPlaybackPaused(const CallbackTurn&, bool paused) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  if (paused && mStallHeardId != 0) {
    // Playback stops: so does the stall the host was told of.
    const int32_t stalledId = mStallHeardId;
    // Cleared here so that a stall end arriving after the pause matches no open stall and is
    // dropped by onPlaybackStalled.
    mStallHeardId = 0;
    notifyPlayback("playbackStalled", [stalledId](PlaybackListener& listener) {
      listener.playbackStalled(false, stalledId);
    });
  }
  // A pause is always passed on, a resume only after a pause the host has heard. The first start
  // of playback, which no pause came before, is thus not told as a resume.
  if (paused || mPauseHeard) {
    mPauseHeard = paused;
    notifyPlayback("playbackPaused",
                   [paused](PlaybackListener& listener) { listener.playbackPaused(paused); });
  }
  // Only the pause that follows the track's last frames ends it; a resume
  // before them does not.
  if (paused && mPendingFinish) {
    // Cleared before telling, so the next pause does not finish the same track again.
    mPendingFinish = false;
    const int32_t finished = mPendingFinishId;
    notifyPlayback("finishedPlayback",
                   [finished](PlaybackListener& listener) { listener.finishedPlayback(finished); });
    mPendingFinishId = 0;
  }
}

void ListenerRelay::onPlaybackStalled(const CallbackTurn&, bool stalled, const AnyArgs& values) {
  // StallBegin, StallEnd and InitialPlayStall all carry the track first.
  const int32_t sequenceId = boost::any_cast<const int32_t&>(values.at(0));
  // The host hears each stall begin once and end once.
  if (stalled == (mStallHeardId != 0)) return;
  // One member serves as both flag and id, with 0 for no open stall. After a begin for 7 it holds
  // 7, and a begin for 8 is ignored until that stall has ended.
  mStallHeardId = stalled ? sequenceId : 0;
  notifyPlayback("playbackStalled", [stalled, sequenceId](PlaybackListener& listener) {
    listener.playbackStalled(stalled, sequenceId);
  });
}

// Event must unpack to a track id and MTSAttributes in that order, and method must take the same
// two; a new metrics event of this shape needs only a one-line handler.
template <typename Event>
void ListenerRelay::relayMetrics(const AnyArgs& values, MetricsCall method, const char* name) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  // Every metrics event carries (track id, attributes).
  const auto event = Event::read(values);
  const int32_t id = std::get<0>(event);
  const MTSAttributes& attributes = std::get<1>(event);
  std::shared_ptr<MetricsListener> listener = mMetricsListener;
  // attributes refers into the local event, but capturing it by value copies the object, so the
  // call stays valid after this function returns.
  notifyClient([listener, method, id, attributes] { ((*listener).*method)(id, attributes); },
               describeCall("MetricsListener", name));
}

// This handler and the five after it differ only in event type, listener method and the name used
// in the exception text.
void ListenerRelay::onStreamingInitiated(const AnyArgs& values) {
  relayMetrics<StreamingInitiatedEvent>(values, &MetricsListener::streamingInitiated,
                                        "streamingInitiated");
}

void ListenerRelay::onTrackStreamed(const AnyArgs& values) {
  relayMetrics<TrackStreamedEvent>(values, &MetricsListener::trackStreamed, "trackStreamed");
}

void ListenerRelay::onLocalPlaybackFinished(const AnyArgs& values) {
  relayMetrics<LocalPlaybackFinishedEvent>(values, &MetricsListener::localPlaybackFinished,
                                           "localPlaybackFinished");
}

void ListenerRelay::onTrackPlayedLocally(const AnyArgs& values) {
  relayMetrics<TrackPlayedLocallyEvent>(values, &MetricsListener::trackPlayedLocally,
                                        "trackPlayedLocally");
}

void ListenerRelay::onPlaybackTerminated(const AnyArgs& values) {
  relayMetrics<PlaybackTerminatedEvent>(values, &MetricsListener::playbackTerminated,
                                        "playbackTerminated");
}

void ListenerRelay::onStreamingInitFailed(const AnyArgs& values) {
  relayMetrics<StreamingInitFailedEvent>(values, &MetricsListener::streamingInitFailed,
                                         "streamingInitFailed");
}

// Not made through relayMetrics, because the listener method takes a length in seconds between the
// id and the attributes.
void ListenerRelay::onStreamingRequiredRebuffering(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const auto event = StreamingRequiredRebufferingEvent::read(values);
  const int32_t id = std::get<0>(event);
  const MTSAttributes& attributes = std::get<1>(event);
  // The duration is optional and counts as 0 when absent. Dividing by 1000.0 keeps the fraction,
  // so 1500 ms becomes 1.5 and not 1.
  const float seconds =
      attributes.durationMs ? static_cast<float>(*attributes.durationMs / 1000.0) : 0.0f;
  std::shared_ptr<MetricsListener> listener = mMetricsListener;
  notifyClient([listener, id, seconds,
                attributes] { listener->streamingRequiredRebuffering(id, seconds, attributes); },
               describeCall("MetricsListener", "streamingRequiredRebuffering"));
}

void ListenerRelay::onLiveStreamUpdated(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const int64_t liveStart = std::get<0>(TrackLiveStreamUpdatedEvent::read(values));
  notifyPlayback("liveStreamUpdated", [liveStart](PlaybackListener& listener) {
    listener.liveStreamUpdated(liveStart);
  });
}

// Neither seek handler touches the track state, so they do not assert a thread as the track
// handlers do.
void ListenerRelay::onSeekFinished(const AnyArgs& values) {
  const int64_t position = std::get<0>(TrackSeekFinishedEvent::read(values));
  notifyPlayback("seekFinished",
                 [position](PlaybackListener& listener) { listener.seekFinished(position); });
}

void ListenerRelay::onSeekFailed(const AnyArgs& values) {
  // The event carries a bare code, which is wrapped in an Error first because EngineError is made
  // from one.
  const EngineError failure =
      EngineError::fromError(Error(std::get<0>(SeekFailedEvent::read(values))));
  notifyPlayback("seekFailed",
                 [failure](PlaybackListener& listener) { listener.seekFailed(failure); });
}

void ListenerRelay::onStreamingStatus(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const auto event = AudioPipelineStreamingStatusChangedEvent::read(values);
  const std::vector<StreamingStatusResponse>& responses = std::get<1>(event);
  const int64_t threshold = std::get<2>(event);
  std::shared_ptr<ConcurrencyListener> listener = mConcurrencyListener;
  if (std::get<3>(event).getCode() == Error::kMaxConcurrencyError) {
    ENGINE_LOG(error) << "Max concurrency error returned with updateStreamingStatus call";
    const int32_t id = std::get<0>(event).getSequenceId();
    // responses refers into the local event; the capture copies the whole vector for a call that
    // may come later.
    notifyClient([listener, id, responses] { listener->maximumConcurrencyReached(id, responses); },
                 describeCall("ConcurrencyListener", "maximumConcurrencyReached"));
  }
  // Reached for each status event, also after the concurrency error above: the host then gets both
  // calls, maximumConcurrencyReached requested first.
  notifyClient([listener, threshold] { listener->inactivityThresholdReceived(threshold); },
               describeCall("ConcurrencyListener", "inactivityThresholdReceived"));
}

// This one runs on the main thread, not the callback thread, so it must not read or change the
// track, stall or pause members, which the other handlers use without a lock.
void ListenerRelay::onAudioVolumeChanged(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Audio driver volume changes must be handled on the main thread");
  const double volume = std::get<0>(AudioVolumeChangedEvent::read(values));
  notifyPlayback("playbackVolumeChanged",
                 [volume](PlaybackListener& listener) { listener.playbackVolumeChanged(volume); });
}

void ListenerRelay::onEqualizerSettingsChanged(const AnyArgs& values) {
  const auto event = AudioPipelineEqualizerSettingsChangedEvent::read(values);
  // The whole event is copied into the lambda and its two parts are picked out when the listener
  // is called; the bass and treble handlers work the same way.
  notifyPlayback("equalizerSettingsChanged", [event](PlaybackListener& listener) {
    listener.equalizerSettingsChanged(std::get<0>(event), std::get<1>(event));
  });
}

void ListenerRelay::onBassGainChanged(const AnyArgs& values) {
  const auto event = AudioPipelineBassGainChangedEvent::read(values);
  notifyPlayback("bassSettingsChanged", [event](PlaybackListener& listener) {
    listener.bassSettingsChanged(std::get<0>(event), std::get<1>(event));
  });
}

void ListenerRelay::onTrebleGainChanged(const AnyArgs& values) {
  const auto event = AudioPipelineTrebleGainChangedEvent::read(values);
  notifyPlayback("trebleSettingsChanged", [event](PlaybackListener& listener) {
    listener.trebleSettingsChanged(std::get<0>(event), std::get<1>(event));
  });
}

void ListenerRelay::onOfflineModeChanged(const AnyArgs& values) {
  // The host gets no callback for this, nor for the Wi-Fi setting below. The stored value changes
  // when the play queue's event arrives, so it can lag behind a setter that has only posted its
  // change.
  mOfflineMode = std::get<0>(PlayQueueOfflineModeChangedEvent::read(values));
}

void ListenerRelay::onStreamOnWifiOnlyChanged(const AnyArgs& values) {
  mStreamOnWifiOnly = std::get<0>(PlayQueueStreamOnWifiOnlyChangedEvent::read(values));
}

void ListenerRelay::onAudioAttributesChangedMidPlayback(const AnyArgs& values) {
  const AudioAttributes attributes =
      std::get<0>(AudioPipelineAudioAttributesChangedMidPlaybackEvent::read(values));
  {
    // Unlike onTrackChanged, this stores the event's device capability too, which
    // getDeviceCapability then answers and the next track change carries over. As there, the mutex
    // is released before the host is told.
    MutexLock lock(mAttributesMutex);
    mLastAudioAttributes = attributes;
  }
  onAudioAttributesChanged(attributes);
}
}  // namespace plenkor
