// Passes the engine's events on to the host's playback, metrics and
// concurrency listeners, and keeps what the host's queries read back from
// them: the last audio attributes, offline mode and stream on Wi-Fi only.
//
// Threads: the handlers run on the pool of their subscription (mostly the
// application callback pool), with the engine's lifetime lock held; each
// host call goes through notifyClient (core/HostCallDeferral.h), which makes it once
// that lock is released. What the host hears of the play's course is kept by
// the callback sequence (core/Sequence.h): its members are guarded by it, and
// the handlers that keep them take its turn.
#pragma once

#include "core/AnyArgs.h"
#include "core/Mutex.h"
#include "core/Sequence.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/DeviceCapability.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace plenkor {

class AudioPipeline;
class ConcurrencyListener;
class MetricsListener;
class MTSAttributes;
class PlaybackListener;

class ListenerRelay {
 public:
  using Handler = void (ListenerRelay::*)(const AnyArgs&);
  // A handler of the callback sequence, subscribed there.
  using CallbackHandler = void (ListenerRelay::*)(const CallbackTurn&, const AnyArgs&);

  ListenerRelay(std::shared_ptr<PlaybackListener> playbackListener,
                std::shared_ptr<MetricsListener> metricsListener,
                std::shared_ptr<ConcurrencyListener> concurrencyListener);

  ListenerRelay(const ListenerRelay&) = delete;
  ListenerRelay& operator=(const ListenerRelay&) = delete;

  // Guarded call of a playback-listener method.
  void notifyPlayback(const char* method, const std::function<void(PlaybackListener&)>& call);
  // Tells the playback listener that the engine is not initialised.
  void reportNotInitialized();
  // Passes the pipeline's progress and mute changes on to the playback
  // listener, on the application callback pool (init's step).
  void connectPipelineSignals(AudioPipeline& pipeline);

  // What the host's queries read (any thread).
  AudioAttributes getAudioAttributes();
  DeviceCapability getDeviceCapability();
  bool isOfflineMode() const { return mOfflineMode.load(); }
  bool isStreamOnWifiOnly() const { return mStreamOnWifiOnly.load(); }

  // Event handlers.
  void onTrackChanged(const CallbackTurn&, const AnyArgs& values)
      PLENKOR_REQUIRES(CallbackSequence::current);
  void onCurrentTrackChanged(const CallbackTurn&, const AnyArgs& values)
      PLENKOR_REQUIRES(CallbackSequence::current);
  // A track failed to start: when it is the one the decode side moved on to
  // and the render side never reached, the track before it has been heard
  // to its end.
  void onTrackInitFailed(const CallbackTurn&, const AnyArgs& values)
      PLENKOR_REQUIRES(CallbackSequence::current);
  void onStreamingInitiated(const AnyArgs& values);
  void onTrackStreamed(const AnyArgs& values);
  void onLocalPlaybackFinished(const AnyArgs& values);
  void onTrackPlayedLocally(const AnyArgs& values);
  void onPlaybackTerminated(const AnyArgs& values);
  void onStreamingRequiredRebuffering(const AnyArgs& values);
  void onLiveStreamUpdated(const AnyArgs& values);
  void onStreamingInitFailed(const AnyArgs& values);
  void onSeekFinished(const AnyArgs& values);
  void onSeekFailed(const AnyArgs& values);
  void onStreamingStatus(const AnyArgs& values);
  void onAudioVolumeChanged(const AnyArgs& values);
  void onEqualizerSettingsChanged(const AnyArgs& values);
  void onBassGainChanged(const AnyArgs& values);
  void onTrebleGainChanged(const AnyArgs& values);
  void onOfflineModeChanged(const AnyArgs& values);
  void onStreamOnWifiOnlyChanged(const AnyArgs& values);
  void onAudioAttributesChangedMidPlayback(const AnyArgs& values);
  void onPlaybackStalled(const CallbackTurn&, bool stalled, const AnyArgs& values)
      PLENKOR_REQUIRES(CallbackSequence::current);
  void onPlaybackPaused(const CallbackTurn&, bool paused)
      PLENKOR_REQUIRES(CallbackSequence::current);

 private:
  void onAudioAttributesChanged(const AudioAttributes& attributes);
  using MetricsCall = void (MetricsListener::*)(int32_t, const MTSAttributes&);
  // Guarded call of a metrics-listener method with the event's values.
  template <typename Event>
  void relayMetrics(const AnyArgs& values, MetricsCall method, const char* name);
  // The end of the track is told: with the pause that follows it while
  // playing, else at once.
  void announceEnd(int32_t sequenceId, bool playing) PLENKOR_REQUIRES(CallbackSequence::current);

  const std::shared_ptr<PlaybackListener> mPlaybackListener;
  const std::shared_ptr<MetricsListener> mMetricsListener;
  const std::shared_ptr<ConcurrencyListener> mConcurrencyListener;
  // Written by the callback-thread handlers only.
  std::atomic<int32_t> mCurrentTrackId{0};
  std::atomic<bool> mStreamOnWifiOnly{false};
  std::atomic<bool> mOfflineMode{false};
  // The end of a track, told with the pause that follows it.
  bool mPendingFinish PLENKOR_GUARDED_BY(CallbackSequence::current) = false;
  // The host heard playback stop and not yet go on again. Until its first
  // pause it hears no resume, as nothing was paused.
  bool mPauseHeard PLENKOR_GUARDED_BY(CallbackSequence::current) = false;
  // The track whose stall the host heard begin and not yet end; 0 for none.
  int32_t mStallHeardId PLENKOR_GUARDED_BY(CallbackSequence::current) = 0;
  int32_t mPendingFinishId PLENKOR_GUARDED_BY(CallbackSequence::current) = 0;
  // The track the decode side moved on to and the one it left, until the
  // render side reaches the new one (0 for none).
  int32_t mDecodeCurrentId PLENKOR_GUARDED_BY(CallbackSequence::current) = 0;
  int32_t mDecodeLeftId PLENKOR_GUARDED_BY(CallbackSequence::current) = 0;
  // Written on the callback thread, copied out by host-thread queries.
  Mutex mAttributesMutex;
  AudioAttributes mLastAudioAttributes PLENKOR_GUARDED_BY(mAttributesMutex){};
};

}  // namespace plenkor
