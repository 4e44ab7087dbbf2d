// The engine's subscriptions to the events of the pipeline, the driver and
// the metrics: the ones the listener relay passes on to the host, and the
// handlers that act on the pipeline (session interruptions, track failures,
// the buffer's progress, a pool's exception) before they tell the host.
#include "engine/EngineEvents.h"

#include "audio/AudioPipelineEvents.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "decode/AudioDriverEvents.h"
#include "engine/EngineCommands.h"
#include "engine/EngineLiveness.h"
#include "engine/EnginePipeline.h"
#include "engine/PipelineReset.h"
#include "engine/PlaybackEngineInternal.h"
#include "engine/UnhandledException.h"
#include "metrics/Metrics.h"
#include "metrics/PlaybackFailureEvent.h"
#include "metrics/TrackInitFailedEvent.h"
#include "streaming/FragmentBufferSizeChangedEvent.h"
#include "tracks/TrackEvents.h"

#include <plenkor/PlaybackListener.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

namespace plenkor {

using namespace engine_internal;

// Turns events published through the Broker into calls on the pipeline and the host's listener.
// subscribeAll registers the handlers, and mConnections holds the subscriptions until drop. Both
// ways of subscribing wrap the handler in a copy of the liveness token, so it runs under the
// lifetime lock or not at all once the engine has ended. Plain relays go straight to mRelay;
// handlers that change playback run on the main pool, act on the pipeline first and then queue the
// host call through mRelay. onThreadException is called from outside the Broker and moves its
// pipeline work to the main pool. The collaborators are held by reference and must outlive this
// object.
EngineEvents::EngineEvents(EnginePipeline& pipeline, ListenerRelay& relay, PipelineReset& reset,
                           EngineCommands& commands, const EngineLiveness& liveness)
    : mPipeline(pipeline), mRelay(relay), mReset(reset), mCommands(commands), mLiveness(liveness) {}

// Releases the connections only. The wrappers carry their own copy of the token, so whether a
// handler that is already under way still runs is decided by EngineLiveness::end, not by this
// list.
void EngineEvents::drop() { mConnections.clear(); }

void EngineEvents::onThreadException(const std::string& what, const std::string& poolName) {
  // Logged and reported ahead of the early returns below, so an exception with an owner, or one
  // from the download sequence, is recorded as well.
  ENGINE_LOG(error) << "Exception on thread " << poolName << ": " << what;
  Metrics::report(UnhandledException(what, poolName));
  // A task with an owner (a track, a download, a call) fails that owner
  // once the handler returns; the owner tells the host.
  if (Dispatcher::currentOwner()) return;
  // The download sequence serves no track: failing the one being played
  // would blame it for another's fault.
  if (Dispatcher::isCurrentPool(Dispatcher::kDownloadThread)) return;
  // Work of no one known: a stop alone would pause the play without a word
  // to the host, which then waits for ever. The track being played fails
  // instead, the way a reader's failure does, and the host hears it.
  mLiveness.post(Dispatcher::kMainThread, [this] {
    // Read when the task runs, not when the exception was thrown: the track that fails is the one
    // current by then. Shutdown clears the initialised flag before it takes the pipeline out, so a
    // task that arrives during shutdown stops here.
    AudioPipeline* pipeline = mPipeline.isInitialized() ? mPipeline.current() : nullptr;
    if (!pipeline) return;
    const TrackURI current = pipeline->getCurrentTrackUri();
    // A sequence id of 0 is taken as no current track, so there is nothing to fail and no event is
    // published.
    if (current.getSequenceId() == 0) return;
    TrackPlaybackFailedEvent::publish(TrackKey(current), Error(Error::kInternalError));
  });
}

// The base of the subscriptions that need no callback turn. The handlers passed in capture a bare
// this, which does not keep the engine alive; the token copied into the wrapper is what stops them
// from being called after the engine has ended.
void EngineEvents::subscribeBound(const char* eventName, BoundHandler handler,
                                  Dispatcher::PoolType pool) {
  mConnections.push_back(Broker::subscribe(
      eventName,
      [liveness = mLiveness, handler = std::move(handler)](const AnyArgs& values) {
        // Holds the lifetime lock shared while the handler runs. Host calls deferred meanwhile are
        // made after the lock is released, still on this thread.
        liveness.run([&] { handler(values); });
      },
      pool));
}

// The type of the member pointer picks the overload: a pointer to an EngineEvents method is called
// on this object, a pointer to a ListenerRelay method on mRelay.
void EngineEvents::subscribe(const char* eventName, Handler handler, Dispatcher::PoolType pool) {
  subscribeBound(
      eventName, [this, handler](const AnyArgs& values) { (this->*handler)(values); }, pool);
}

void EngineEvents::subscribe(const char* eventName, ListenerRelay::Handler handler,
                             Dispatcher::PoolType pool) {
  subscribeBound(
      eventName, [this, handler](const AnyArgs& values) { (mRelay.*handler)(values); }, pool);
}

// Subscribes on the callback pool and then enters the callback sequence, which supplies the
// CallbackTurn the handler must be given as proof that it runs there. The handler is copied into
// each dispatch, not moved, because the subscription may fire again.
void EngineEvents::subscribeOnCallback(const char* eventName, CallbackHandler handler) {
  mConnections.push_back(Broker::subscribe(
      eventName,
      [liveness = mLiveness, handler = std::move(handler)](const AnyArgs& values) {
        // Told on the callback pool, where it runs at once.
        OnSequence<CallbackSequence>::dispatch(
            [liveness, handler, values](const CallbackTurn& turn) {
              // The token is asked inside the turn, where the handler runs, so an engine that
              // ended before the turn came is not touched.
              liveness.run([&] { handler(turn, values); });
            });
      },
      Dispatcher::kApplicationCallbackThread));
}

// Takes relay handlers that need a turn. It has no pool parameter because such a handler can only
// run on the callback sequence.
void EngineEvents::subscribe(const char* eventName, ListenerRelay::CallbackHandler handler) {
  subscribeOnCallback(eventName, [this, handler](const CallbackTurn& turn, const AnyArgs& values) {
    (mRelay.*handler)(turn, values);
  });
}

// The pool given to each subscription is part of its contract: handlers that use
// mPipeline.current() must stay on kMain, since it reads the pipeline without the lock. Nothing
// here looks for earlier subscriptions, so a second call without drop adds a second set.
void EngineEvents::subscribeAll() {
  constexpr Dispatcher::PoolType kCallback = Dispatcher::kApplicationCallbackThread;
  constexpr Dispatcher::PoolType kMain = Dispatcher::kMainThread;
  subscribe(EventNames::kFrameQueueTrackChanged, &ListenerRelay::onTrackChanged);
  subscribe(EventNames::kAudioPipelineCurrentTrackChanged, &ListenerRelay::onCurrentTrackChanged);
  subscribe(EventNames::kMetricsAggregatorStreamingInitiated, &ListenerRelay::onStreamingInitiated,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorTrackStreamed, &ListenerRelay::onTrackStreamed,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorLocalPlaybackFinished,
            &ListenerRelay::onLocalPlaybackFinished, kCallback);
  subscribe(EventNames::kMetricsAggregatorTrackPlayedLocally, &ListenerRelay::onTrackPlayedLocally,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorPlaybackTerminated, &ListenerRelay::onPlaybackTerminated,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorStreamingRequiredRebuffering,
            &ListenerRelay::onStreamingRequiredRebuffering, kCallback);
  subscribe(EventNames::kAudioDriverAudioSessionInterrupted,
            &EngineEvents::onAudioSessionInterrupted, kMain);
  subscribe(EventNames::kAudioPipelineTrackPlaybackFailed, &EngineEvents::onTrackPlaybackFailed,
            kMain);
  // This event has two subscribers: the handler here works on the pipeline on the main pool, the
  // relay's runs in a callback turn. They are on different pools, so neither may count on the
  // other having run first.
  subscribe(EventNames::kAudioPipelineTrackInitFailed, &EngineEvents::onTrackInitFailed, kMain);
  subscribe(EventNames::kAudioPipelineTrackInitFailed, &ListenerRelay::onTrackInitFailed);
  subscribe(EventNames::kTrackLiveStreamUpdated, &ListenerRelay::onLiveStreamUpdated, kCallback);
  subscribe(EventNames::kMetricsAggregatorStreamingInitFailed,
            &ListenerRelay::onStreamingInitFailed, kCallback);
  subscribe(EventNames::kFragmentBufferSizeChanged, &EngineEvents::onBufferSizeChanged, kMain);
  subscribe(EventNames::kTrackSeekFinished, &ListenerRelay::onSeekFinished, kMain);
  subscribe(EventNames::kAudioPipelineSeekFailed, &ListenerRelay::onSeekFailed, kMain);
  subscribe(EventNames::kAudioPipelineStreamingStatusChanged, &ListenerRelay::onStreamingStatus,
            kCallback);
  subscribe(EventNames::kAudioDriverAudioVolumeChanged, &ListenerRelay::onAudioVolumeChanged,
            kMain);
  subscribe(EventNames::kAudioPipelineEqualizerSettingsChanged,
            &ListenerRelay::onEqualizerSettingsChanged, kMain);
  subscribe(EventNames::kAudioPipelineBassGainChanged, &ListenerRelay::onBassGainChanged, kMain);
  subscribe(EventNames::kAudioPipelineTrebleGainChanged, &ListenerRelay::onTrebleGainChanged,
            kMain);
  subscribe(EventNames::kPlayQueueOfflineModeChanged, &ListenerRelay::onOfflineModeChanged,
            kCallback);
  subscribe(EventNames::kPlayQueueStreamOnWifiOnlyChanged,
            &ListenerRelay::onStreamOnWifiOnlyChanged, kCallback);
  subscribe(EventNames::kAudioPipelineAudioAttributesChangedMidPlayback,
            &ListenerRelay::onAudioAttributesChangedMidPlayback, kCallback);
  // Goes to mReset, which is neither this object nor the relay, so it is bound by a lambda and not
  // by a member pointer.
  subscribeBound(
      EventNames::kAudioPipelineResetFinished, [this](const AnyArgs&) { mReset.onFinished(); },
      kCallback);

  // Stall begin and stall end share one relay method; the flag alone says which it is, true for
  // begin and false for end. Pause and resume below are paired the same way.
  subscribeOnCallback(EventNames::kAudioPipelineStallBegin,
                      [this](const CallbackTurn& turn, const AnyArgs& values)
                          PLENKOR_REQUIRES(CallbackSequence::current) {
                            mRelay.onPlaybackStalled(turn, true, values);
                          });
  subscribeOnCallback(EventNames::kAudioPipelineStallEnd,
                      [this](const CallbackTurn& turn, const AnyArgs& values)
                          PLENKOR_REQUIRES(CallbackSequence::current) {
                            mRelay.onPlaybackStalled(turn, false, values);
                          });
  subscribeOnCallback(EventNames::kAudioPipelinePause,
                      [this](const CallbackTurn& turn, const AnyArgs&) PLENKOR_REQUIRES(
                          CallbackSequence::current) { mRelay.onPlaybackPaused(turn, true); });
  subscribeOnCallback(EventNames::kAudioPipelineResume,
                      [this](const CallbackTurn& turn, const AnyArgs&) PLENKOR_REQUIRES(
                          CallbackSequence::current) { mRelay.onPlaybackPaused(turn, false); });
  // A stall at the initial play is passed on with the same flag as a stall begin.
  subscribeOnCallback(EventNames::kAudioPipelineInitialPlayStall,
                      [this](const CallbackTurn& turn, const AnyArgs& values)
                          PLENKOR_REQUIRES(CallbackSequence::current) {
                            mRelay.onPlaybackStalled(turn, true, values);
                          });
}

// Carries both directions in one flag: true stops the pipeline, false plays it again from the
// current steady time. The reason constant passed along marks the change as the session's. Without
// a pipeline there is nothing to do.
void EngineEvents::onAudioSessionInterrupted(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Audio session interruption must be handlded on the main thread");
  const bool interrupted = std::get<0>(AudioSessionInterruptedEvent::read(values));
  AudioPipeline* pipeline = mPipeline.current();
  if (!pipeline) return;
  if (interrupted) {
    pipeline->stopPipeline(AudioPipeline::kSessionInterrupted);
  } else {
    pipeline->play(steadyNow(), AudioPipeline::kSessionRestored);
  }
}

void EngineEvents::onTrackPlaybackFailed(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Track playback failure must be handled on the main thread");
  // Stops whatever is playing at once, before the report and the host call, and without comparing
  // the failed track to the current one, unlike onTrackInitFailed.
  if (AudioPipeline* pipeline = mPipeline.current()) {
    pipeline->stopPipeline(AudioPipeline::kTrackFailed);
  }
  const auto event = AudioPipelineTrackPlaybackFailedEvent::read(values);
  // Both references point into the local event. The host call below may be made after this method
  // has returned, so it captures its own copies of the id and the error.
  const TrackKey& key = std::get<0>(event);
  const Error& error = std::get<1>(event);
  Metrics::report(PlaybackFailureEvent(key.getTrackURI().getScheme(), error));
  // Runs after the tasks already queued, which may have restarted playback.
  mCommands.postStop(AudioPipeline::kTrackFailed);
  const int32_t id = key.getSequenceId();
  const EngineError engineFailure = EngineError::fromError(error);
  mRelay.notifyPlayback("trackPlaybackFailed", [id, engineFailure](PlaybackListener& listener) {
    listener.trackPlaybackFailed(id, engineFailure);
  });
}

void EngineEvents::onTrackInitFailed(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Track init failure must be handled on the main thread");
  const auto event = AudioPipelineTrackInitFailedEvent::read(values);
  const TrackKey& key = std::get<0>(event);
  const Error& error = std::get<1>(event);
  AudioPipeline* pipeline = mPipeline.current();
  // Only the current track's failure stops playback. If track 7 is current and track 8 fails to
  // initialise, 7 differs from 8 and plays on, yet the failure of 8 is still reported and the host
  // still told.
  if (pipeline && pipeline->getCurrentTrackUri().getSequenceId() == key.getSequenceId()) {
    pipeline->stopPipeline(AudioPipeline::kTrackFailed);
  }
  Metrics::report(TrackInitFailedEvent(key.getTrackURI().getScheme(), error));
  const int32_t id = key.getSequenceId();
  const EngineError engineFailure = EngineError::fromError(error);
  mRelay.notifyPlayback("trackInitFailed", [id, engineFailure](PlaybackListener& listener) {
    listener.trackInitFailed(id, engineFailure);
  });
}

void EngineEvents::onBufferSizeChanged(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Buffer size changes must be handled on main thread");
  const auto event = FragmentBufferSizeChangedEvent::read(values);
  const int32_t id = std::get<0>(event);
  const int64_t bufferedEndMs = std::get<1>(event);
  AudioPipeline* pipeline = mPipeline.current();
  // Progress of a track other than the current one is dropped: with track 7 current, a change for
  // track 8 ends here and the host hears nothing.
  if (!pipeline || pipeline->getCurrentTrackId() != id) return;
  // Read now and captured by value, so the host gets the position that belongs to this buffer
  // change even when the call is made later.
  const int64_t position = pipeline->getPlaybackPosition();
  mRelay.notifyPlayback("prebufferChanged",
                        [id, position, bufferedEndMs](PlaybackListener& listener) {
                          listener.prebufferChanged(id, position, bufferedEndMs);
                        });
}
}  // namespace plenkor
