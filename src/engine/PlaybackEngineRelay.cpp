// The listener relay: the engine's subscriptions to the events of the
// pipeline, the driver and the metrics, and their handlers, which act on the
// pipeline and pass each event on to the host's listeners (made once the
// handler has let go of the engine).
#include "engine/PlaybackEngine.h"

#include "audio/AudioDriverEvents.h"
#include "audio/AudioPipelineEvents.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/EventDefinition.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "engine/PlaybackEngineInternal.h"
#include "engine/PlayerAudioQualityNames.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsAggregatorEvents.h"
#include "metrics/PlaybackFailureEvent.h"
#include "metrics/TrackInitFailedEvent.h"
#include "streaming/FragmentBufferSizeChangedEvent.h"
#include "tracks/PlayQueueEvents.h"
#include "tracks/TrackEvents.h"

#include <plenkor/ConcurrencyListener.h>
#include <plenkor/MetricsListener.h>
#include <plenkor/PlaybackListener.h>
#include <plenkor/StreamingStatusResponse.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace plenkor {

namespace {

constexpr const char* kCallbackThreadRule =
    "Callbacks to the app must happen on the application callback thread";

// "AudioPipeline.SeekFailed" has no publisher; the engine still hears it,
// with the failure's code.
using SeekFailedEvent = EventDefinition<EventNames::kAudioPipelineSeekFailed, Error::Code>;

}  // namespace

using namespace engine_internal;

// The way to the PlaybackListener for the handlers below. The method name serves to describe the
// call. Since the call may run after the handler has returned, the function passed in must capture
// by value: a reference to a handler's local would dangle.
void PlaybackEngine::notifyPlayback(const char* method,
                                    const std::function<void(PlaybackListener&)>& call) {
  // Copies: the call may be made after this handler has returned.
  std::shared_ptr<PlaybackListener> listener = mPlaybackListener;
  notifyClient([listener, call] { call(*listener); }, describeCall("PlaybackListener", method));
}

// Track id 0 stands for no track here, since the failure belongs to the engine and not to
// something it plays. Commands that return void, such as seek, have no other way to tell the host
// that they did nothing.
void PlaybackEngine::reportNotInitialized() {
  const EngineError error = engineError(Error::kEngineNotInitialized);
  notifyPlayback("trackPlaybackFailed",
                 [error](PlaybackListener& listener) { listener.trackPlaybackFailed(0, error); });
}


// Ties an event to a member function and keeps the connection in mEventConnections. The
// subscription captures mLiveness instead of the engine, and the handler gets its engine through
// withEngine. The pool decides the thread the handler runs on, so it must agree with the handler's
// PLENKOR_ASSERT_THREAD.
void PlaybackEngine::subscribe(const char* eventName, Handler handler, Dispatcher::PoolType pool) {
  mEventConnections.push_back(Broker::subscribe(
      eventName,
      [liveness = mLiveness, handler](const AnyArgs& values) {
        withEngine(liveness, [&](PlaybackEngine& engine) { (engine.*handler)(values); });
      },
      pool));
}

// The pool given to each event is part of its handler's contract. Handlers that call
// mAudioPipeline directly are on kMain. The handlers that share the pending finish,
// onCurrentTrackChanged and onPlaybackPaused, are both on kCallback, and they use it without a
// lock. Moving one of them to the other pool breaks that.
void PlaybackEngine::subscribeEvents() {
  constexpr Dispatcher::PoolType kCallback = Dispatcher::kApplicationCallbackThread;
  constexpr Dispatcher::PoolType kMain = Dispatcher::kMainThread;
  subscribe(EventNames::kFrameQueueTrackChanged, &PlaybackEngine::onTrackChanged, kCallback);
  subscribe(EventNames::kAudioPipelineCurrentTrackChanged, &PlaybackEngine::onCurrentTrackChanged,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorStreamingInitiated, &PlaybackEngine::onStreamingInitiated,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorTrackStreamed, &PlaybackEngine::onTrackStreamed,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorLocalPlaybackFinished,
            &PlaybackEngine::onLocalPlaybackFinished, kCallback);
  subscribe(EventNames::kMetricsAggregatorTrackPlayedLocally, &PlaybackEngine::onTrackPlayedLocally,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorPlaybackTerminated, &PlaybackEngine::onPlaybackTerminated,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorStreamingRequiredRebuffering,
            &PlaybackEngine::onStreamingRequiredRebuffering, kCallback);
  subscribe(EventNames::kAudioDriverAudioSessionInterrupted,
            &PlaybackEngine::onAudioSessionInterrupted, kMain);
  subscribe(EventNames::kAudioPipelineTrackPlaybackFailed, &PlaybackEngine::onTrackPlaybackFailed,
            kMain);
  subscribe(EventNames::kAudioPipelineTrackInitFailed, &PlaybackEngine::onTrackInitFailed, kMain);
  subscribe(EventNames::kTrackLiveStreamUpdated, &PlaybackEngine::onLiveStreamUpdated, kCallback);
  subscribe(EventNames::kMetricsAggregatorStreamingInitFailed,
            &PlaybackEngine::onStreamingInitFailed, kCallback);
  subscribe(EventNames::kFragmentBufferSizeChanged, &PlaybackEngine::onBufferSizeChanged, kMain);
  subscribe(EventNames::kTrackSeekFinished, &PlaybackEngine::onSeekFinished, kMain);
  subscribe(EventNames::kAudioPipelineSeekFailed, &PlaybackEngine::onSeekFailed, kMain);
  subscribe(EventNames::kAudioPipelineStreamingStatusChanged, &PlaybackEngine::onStreamingStatus,
            kCallback);
  subscribe(EventNames::kAudioDriverAudioVolumeChanged, &PlaybackEngine::onAudioVolumeChanged,
            kMain);
  subscribe(EventNames::kAudioPipelineEqualizerSettingsChanged,
            &PlaybackEngine::onEqualizerSettingsChanged, kMain);
  subscribe(EventNames::kAudioPipelineBassGainChanged, &PlaybackEngine::onBassGainChanged, kMain);
  subscribe(EventNames::kAudioPipelineTrebleGainChanged, &PlaybackEngine::onTrebleGainChanged,
            kMain);
  subscribe(EventNames::kPlayQueueOfflineModeChanged, &PlaybackEngine::onOfflineModeChanged,
            kCallback);
  subscribe(EventNames::kPlayQueueStreamOnWifiOnlyChanged,
            &PlaybackEngine::onStreamOnWifiOnlyChanged, kCallback);
  subscribe(EventNames::kAudioPipelineAudioAttributesChangedMidPlayback,
            &PlaybackEngine::onAudioAttributesChangedMidPlayback, kCallback);
  subscribe(EventNames::kAudioPipelineResetFinished, &PlaybackEngine::onAudioPipelineResetFinished,
            kCallback);

  // For handlers that take something besides the event's values, which a Handler pointer cannot
  // carry. It goes through mLiveness and withEngine as subscribe does, but its pool is fixed to
  // the callback thread.
  const auto subscribeBound = [this](const char* eventName,
                                     std::function<void(PlaybackEngine&, const AnyArgs&)> fn) {
    mEventConnections.push_back(Broker::subscribe(
        eventName,
        [liveness = mLiveness, fn](const AnyArgs& values) {
          withEngine(liveness, [&](PlaybackEngine& engine) { fn(engine, values); });
        },
        kCallback));
  };
  subscribeBound(EventNames::kAudioPipelineStallBegin,
                 [](PlaybackEngine& engine, const AnyArgs& values) {
                   engine.onPlaybackStalled(true, values);
                 });
  subscribeBound(EventNames::kAudioPipelineStallEnd,
                 [](PlaybackEngine& engine, const AnyArgs& values) {
                   engine.onPlaybackStalled(false, values);
                 });
  // Pause and resume are two events with one handler. The flag comes from which event fired, and
  // the event's values are ignored.
  subscribeBound(EventNames::kAudioPipelinePause,
                 [](PlaybackEngine& engine, const AnyArgs&) { engine.onPlaybackPaused(true); });
  subscribeBound(EventNames::kAudioPipelineResume,
                 [](PlaybackEngine& engine, const AnyArgs&) { engine.onPlaybackPaused(false); });
  // A stall before the first sound reaches the host in the same form as one in mid-track, as
  // playbackStalled(true, id).
  subscribeBound(EventNames::kAudioPipelineInitialPlayStall,
                 [](PlaybackEngine& engine, const AnyArgs& values) {
                   engine.onPlaybackStalled(true, values);
                 });
}

// Follows the track that the frame queue has reached and keeps mCurrentTrackId in step with it.
// For a change from 0 to 5 the host hears startedPlayback(5) and then the attributes. For 5 to 6
// it hears only the attributes from here, as the skip is reported by onCurrentTrackChanged. A
// change to 0 puts the id back to 0, so the next track counts as a start again.
void PlaybackEngine::onTrackChanged(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const auto event = FrameQueueTrackChangedEvent::read(values);
  const int32_t previous = std::get<1>(event);
  const int32_t next = std::get<4>(event);
  AudioAttributes attributes = std::get<7>(event);
  // The capability is filled in here, over whatever the event carried, before the attributes are
  // stored and passed on.
  attributes.deviceCapability = getDeviceCapability();

  ENGINE_LOG(info) << "Track changed event: current track = " << previous
                   << ", next track = " << next;
  // A change must start from the track the engine believes is current, or it is dropped. With 6
  // current, an event from 5 to 7 changes nothing and the host hears nothing of it.
  if (previous != mCurrentTrackId.load()) return;
  mCurrentTrackId = next;
  if (previous == 0 && next != 0) {
    notifyPlayback("startedPlayback",
                   [next](PlaybackListener& listener) { listener.startedPlayback(next); });
  }
  {
    // The lock covers the copy alone and is released before onAudioAttributesChanged, so it is not
    // held while the host is being notified.
    std::lock_guard<std::mutex> lock(mAttributesMutex);
    mLastAudioAttributes = attributes;
  }
  onAudioAttributesChanged(attributes);
}

// The last step of onTrackChanged and onAudioAttributesChangedMidPlayback. Both store the
// attributes in mLastAudioAttributes before they call it, so this one just logs them and passes
// them on.
void PlaybackEngine::onAudioAttributesChanged(const AudioAttributes& attributes) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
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

// Turns the pipeline's change of track into a skip or an end. From 7 to 8 the host hears
// skippedToNextTrack(8, 7). From 8 to 0 it hears finishedPlayback(8), at once if nothing is
// playing, or else with the next pause, through onPlaybackPaused.
void PlaybackEngine::onCurrentTrackChanged(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const auto event = AudioPipelineCurrentTrackChangedEvent::read(values);
  const int32_t current = std::get<0>(event).getSequenceId();
  const int32_t previous = std::get<4>(event);
  const bool playing = std::get<5>(event);

  ENGINE_LOG(info) << "Current Track changed event: current track = " << previous
                   << ", next track = " << current;
  // With no track before it there is nothing to skip from or to finish. The start is reported by
  // onTrackChanged.
  if (previous == 0) return;
  if (current != 0) {
    notifyPlayback("skippedToNextTrack", [current, previous](PlaybackListener& listener) {
      listener.skippedToNextTrack(current, previous);
    });
  } else if (playing) {
    // The render side still plays the track's last frames: the host hears of
    // the end with the pause that follows them.
    mPendingFinishId = previous;
    // This flag, not the id, is what onPlaybackPaused tests, so the two must be set together.
    mPendingFinish = true;
  } else {
    // Nothing is playing any more, so the end is reported without waiting for a pause.
    notifyPlayback("finishedPlayback",
                   [previous](PlaybackListener& listener) { listener.finishedPlayback(previous); });
  }
}

// Passes on the pause or resume, and on a pause also delivers the end that onCurrentTrackChanged
// held back. If track 8 ended while still playing, a resume gives playbackPaused(false) alone and
// leaves the end pending; the next pause gives playbackPaused(true) and then finishedPlayback(8).
void PlaybackEngine::onPlaybackPaused(bool paused) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  notifyPlayback("playbackPaused",
                 [paused](PlaybackListener& listener) { listener.playbackPaused(paused); });
  // Only the pause that follows the track's last frames ends it; a resume
  // before them does not.
  if (paused && mPendingFinish) {
    // Cleared so that a later pause does not report the same end again.
    mPendingFinish = false;
    // The listener call takes this copy because the member is set back to 0 below, perhaps before
    // the call is made.
    const int32_t finished = mPendingFinishId;
    notifyPlayback("finishedPlayback",
                   [finished](PlaybackListener& listener) { listener.finishedPlayback(finished); });
    mPendingFinishId = 0;
  }
}

// Serves three events, with the flag bound in subscribeEvents. The first value is read directly,
// without an event definition, and must hold exactly an int32_t: boost::any_cast throws
// bad_any_cast for another type, even another integer type.
void PlaybackEngine::onPlaybackStalled(bool stalled, const AnyArgs& values) {
  // StallBegin, StallEnd and InitialPlayStall all carry the track first.
  const int32_t sequenceId = boost::any_cast<const int32_t&>(values.at(0));
  notifyPlayback("playbackStalled", [stalled, sequenceId](PlaybackListener& listener) {
    listener.playbackStalled(stalled, sequenceId);
  });
}

// The shared body of the metrics handlers whose callback takes just an id and attributes. The
// template argument says how to read the values, the member pointer which callback to make. The
// name only describes the call and is not checked against the pointer, so the two must be changed
// together.
template <typename Event>
void PlaybackEngine::relayMetrics(const AnyArgs& values, MetricsCall method, const char* name) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  // Every metrics event carries (track id, attributes).
  const auto event = Event::read(values);
  const int32_t id = std::get<0>(event);
  const MTSAttributes& attributes = std::get<1>(event);
  // A copy of the pointer, so that the listener lives until the call has been made, even if the
  // engine has let go of it by then.
  std::shared_ptr<MetricsListener> listener = mMetricsListener;
  // The attributes are a reference into the local event. Capturing them by value copies the object
  // itself, so the later call does not depend on this frame.
  notifyClient([listener, method, id, attributes] { ((*listener).*method)(id, attributes); },
               describeCall("MetricsListener", name));
}

void PlaybackEngine::onStreamingInitiated(const AnyArgs& values) {
  relayMetrics<StreamingInitiatedEvent>(values, &MetricsListener::streamingInitiated,
                                        "streamingInitiated");
}

void PlaybackEngine::onTrackStreamed(const AnyArgs& values) {
  relayMetrics<TrackStreamedEvent>(values, &MetricsListener::trackStreamed, "trackStreamed");
}

void PlaybackEngine::onLocalPlaybackFinished(const AnyArgs& values) {
  relayMetrics<LocalPlaybackFinishedEvent>(values, &MetricsListener::localPlaybackFinished,
                                           "localPlaybackFinished");
}

void PlaybackEngine::onTrackPlayedLocally(const AnyArgs& values) {
  relayMetrics<TrackPlayedLocallyEvent>(values, &MetricsListener::trackPlayedLocally,
                                        "trackPlayedLocally");
}

void PlaybackEngine::onPlaybackTerminated(const AnyArgs& values) {
  relayMetrics<PlaybackTerminatedEvent>(values, &MetricsListener::playbackTerminated,
                                        "playbackTerminated");
}

// Passes on a metrics event and leaves the pipeline alone. The failure that can stop playback and
// that the PlaybackListener hears of is handled in onTrackInitFailed.
void PlaybackEngine::onStreamingInitFailed(const AnyArgs& values) {
  relayMetrics<StreamingInitFailedEvent>(values, &MetricsListener::streamingInitFailed,
                                         "streamingInitFailed");
}

// Written out instead of using relayMetrics because this callback takes a third value, the
// seconds, between the id and the attributes.
void PlaybackEngine::onStreamingRequiredRebuffering(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const auto event = StreamingRequiredRebufferingEvent::read(values);
  const int32_t id = std::get<0>(event);
  const MTSAttributes& attributes = std::get<1>(event);
  // The duration is optional. 2500 ms gives 2.5 seconds, as dividing by 1000.0 keeps the fraction;
  // a missing duration gives 0.
  const float seconds =
      attributes.durationMs ? static_cast<float>(*attributes.durationMs / 1000.0) : 0.0f;
  std::shared_ptr<MetricsListener> listener = mMetricsListener;
  notifyClient([listener, id, seconds, attributes] {
                 listener->streamingRequiredRebuffering(id, seconds, attributes);
               },
               describeCall("MetricsListener", "streamingRequiredRebuffering"));
}

// Stops the pipeline when the interruption begins and plays again when it ends. The pipeline is
// called directly, with no post, because the handler already runs on the main thread. Without a
// pipeline the event has no effect.
void PlaybackEngine::onAudioSessionInterrupted(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Audio session interruption must be handlded on the main thread");
  const bool interrupted = std::get<0>(AudioSessionInterruptedEvent::read(values));
  if (!mAudioPipeline) return;
  if (interrupted) {
    mAudioPipeline->stopPipeline(AudioPipeline::kSessionInterrupted);
  } else {
    // Play is asked for whenever an interruption ends; no state is checked here. The reason
    // kSessionRestored sets it apart from the kUserRequested that setPaused gives.
    mAudioPipeline->play(steadyNow(), AudioPipeline::kSessionRestored);
  }
}

// Stops playback, reports the failure to the metrics and tells the host. The stop does not compare
// the failed track with the current one, as onTrackInitFailed does, and it comes before the event
// is even read. The metrics and the host hear of the failure even when there is no pipeline.
void PlaybackEngine::onTrackPlaybackFailed(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Track playback failure must be handled on the main thread");
  if (mAudioPipeline) mAudioPipeline->stopPipeline(AudioPipeline::kTrackFailed);
  const auto event = AudioPipelineTrackPlaybackFailedEvent::read(values);
  const TrackKey& key = std::get<0>(event);
  const Error& error = std::get<1>(event);
  Metrics::report(PlaybackFailureEvent(key.getTrackURI().getScheme(), error));
  // Runs after the tasks already queued, which may have restarted playback.
  postStop(AudioPipeline::kTrackFailed);
  // The key and the error are references into the local event, so the listener call gets its own
  // copies of the id and the converted error.
  const int32_t id = key.getSequenceId();
  const EngineError engineFailure = EngineError::fromError(error);
  notifyPlayback("trackPlaybackFailed", [id, engineFailure](PlaybackListener& listener) {
    listener.trackPlaybackFailed(id, engineFailure);
  });
}

// A track that fails to start need not be the one playing. If track 4 is current and track 5
// fails, 4 plays on and the host hears trackInitFailed for 5. If 4 itself fails, the pipeline is
// stopped first. The metrics and the host are told in both cases.
void PlaybackEngine::onTrackInitFailed(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Track init failure must be handled on the main thread");
  const auto event = AudioPipelineTrackInitFailedEvent::read(values);
  const TrackKey& key = std::get<0>(event);
  const Error& error = std::get<1>(event);
  // The null check must come first, as the comparison reads the current track from the pipeline.
  if (mAudioPipeline &&
      mAudioPipeline->getCurrentTrackUri().getSequenceId() == key.getSequenceId()) {
    mAudioPipeline->stopPipeline(AudioPipeline::kTrackFailed);
  }
  Metrics::report(TrackInitFailedEvent(key.getTrackURI().getScheme(), error));
  const int32_t id = key.getSequenceId();
  const EngineError engineFailure = EngineError::fromError(error);
  notifyPlayback("trackInitFailed", [id, engineFailure](PlaybackListener& listener) {
    listener.trackInitFailed(id, engineFailure);
  });
}

void PlaybackEngine::onLiveStreamUpdated(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const int64_t liveStart = std::get<0>(TrackLiveStreamUpdatedEvent::read(values));
  notifyPlayback("liveStreamUpdated", [liveStart](PlaybackListener& listener) {
    listener.liveStreamUpdated(liveStart);
  });
}

// Joins the buffered end from the event with the playback position from the pipeline. With track 3
// current at 12000, an event of 30000 for track 3 gives prebufferChanged(3, 12000, 30000), while
// one for track 4 is dropped.
void PlaybackEngine::onBufferSizeChanged(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Buffer size changes must be handled on main thread");
  const auto event = FragmentBufferSizeChangedEvent::read(values);
  const int32_t id = std::get<0>(event);
  const int64_t bufferedEndMs = std::get<1>(event);
  if (!mAudioPipeline || mAudioPipeline->getCurrentTrackId() != id) return;
  // Read now, on the main thread, and not inside the listener call, which may run later, so that
  // the position belongs with the buffered end it is sent with.
  const int64_t position = mAudioPipeline->getPlaybackPosition();
  notifyPlayback("prebufferChanged", [id, position, bufferedEndMs](PlaybackListener& listener) {
    listener.prebufferChanged(id, position, bufferedEndMs);
  });
}

void PlaybackEngine::onSeekFinished(const AnyArgs& values) {
  const int64_t position = std::get<0>(TrackSeekFinishedEvent::read(values));
  notifyPlayback("seekFinished",
                 [position](PlaybackListener& listener) { listener.seekFinished(position); });
}

// The event carries a bare code, so an Error is built from it before it can become the EngineError
// the host gets.
void PlaybackEngine::onSeekFailed(const AnyArgs& values) {
  const EngineError failure =
      EngineError::fromError(Error(std::get<0>(SeekFailedEvent::read(values))));
  notifyPlayback("seekFailed",
                 [failure](PlaybackListener& listener) { listener.seekFailed(failure); });
}

// Can lead to two calls on the ConcurrencyListener. The concurrency limit is reported only when
// the event's error says so; the inactivity threshold is passed on for every event, after the
// limit if both apply.
void PlaybackEngine::onStreamingStatus(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const auto event = AudioPipelineStreamingStatusChangedEvent::read(values);
  const std::vector<StreamingStatusResponse>& responses = std::get<1>(event);
  const int64_t threshold = std::get<2>(event);
  std::shared_ptr<ConcurrencyListener> listener = mConcurrencyListener;
  if (std::get<3>(event).getCode() == Error::kMaxConcurrencyError) {
    ENGINE_LOG(error) << "Max concurrency error returned with updateStreamingStatus call";
    const int32_t id = std::get<0>(event).getSequenceId();
    // The responses are a reference into the event, and the capture copies the whole vector for
    // the later call.
    notifyClient([listener, id, responses] { listener->maximumConcurrencyReached(id, responses); },
                 describeCall("ConcurrencyListener", "maximumConcurrencyReached"));
  }
  notifyClient([listener, threshold] { listener->inactivityThresholdReceived(threshold); },
               describeCall("ConcurrencyListener", "inactivityThresholdReceived"));
}

void PlaybackEngine::onAudioVolumeChanged(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Audio driver volume changes must be handled on the main thread");
  const double volume = std::get<0>(AudioVolumeChangedEvent::read(values));
  notifyPlayback("playbackVolumeChanged",
                 [volume](PlaybackListener& listener) { listener.playbackVolumeChanged(volume); });
}

// The event's values are captured whole, by value, and taken apart inside the call. The bass and
// treble handlers below work the same way.
void PlaybackEngine::onEqualizerSettingsChanged(const AnyArgs& values) {
  const auto event = AudioPipelineEqualizerSettingsChangedEvent::read(values);
  notifyPlayback("equalizerSettingsChanged", [event](PlaybackListener& listener) {
    listener.equalizerSettingsChanged(std::get<0>(event), std::get<1>(event));
  });
}

void PlaybackEngine::onBassGainChanged(const AnyArgs& values) {
  const auto event = AudioPipelineBassGainChangedEvent::read(values);
  notifyPlayback("bassSettingsChanged", [event](PlaybackListener& listener) {
    listener.bassSettingsChanged(std::get<0>(event), std::get<1>(event));
  });
}

void PlaybackEngine::onTrebleGainChanged(const AnyArgs& values) {
  const auto event = AudioPipelineTrebleGainChangedEvent::read(values);
  notifyPlayback("trebleSettingsChanged", [event](PlaybackListener& listener) {
    listener.trebleSettingsChanged(std::get<0>(event), std::get<1>(event));
  });
}

// Keeps the engine's copy of the play queue's setting up to date and makes no listener call.
// onStreamOnWifiOnlyChanged does the same for its flag.
void PlaybackEngine::onOfflineModeChanged(const AnyArgs& values) {
  mOfflineMode = std::get<0>(PlayQueueOfflineModeChangedEvent::read(values));
}

void PlaybackEngine::onStreamOnWifiOnlyChanged(const AnyArgs& values) {
  mStreamOnWifiOnly = std::get<0>(PlayQueueStreamOnWifiOnlyChangedEvent::read(values));
}

// Takes the same last steps as onTrackChanged, but the track stays the same: mCurrentTrackId is
// not touched, and the device capability is the one the event carries. It must stay subscribed on
// the callback pool, as onAudioAttributesChanged asserts that thread.
void PlaybackEngine::onAudioAttributesChangedMidPlayback(const AnyArgs& values) {
  const AudioAttributes attributes =
      std::get<0>(AudioPipelineAudioAttributesChangedMidPlaybackEvent::read(values));
  {
    // Held for the assignment alone, as in onTrackChanged, and let go before the host is notified.
    std::lock_guard<std::mutex> lock(mAttributesMutex);
    mLastAudioAttributes = attributes;
  }
  onAudioAttributesChanged(attributes);
}

}  // namespace plenkor
