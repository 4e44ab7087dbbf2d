// The engine behind the Player interface: holds the host's listeners, the
// audio driver and the four thread pools from construction until shutdown,
// and the audio pipeline, the metrics aggregator and the manifest refresher
// from init until shutdown. It validates each host call on the caller's
// thread, posts the work to the main pool and relays the engine's events to
// the host's listeners. Its jobs are classes it owns: the pipeline and its
// lock, the settings, the services, the kept commands, the reset, the
// shutdown, the download coordinator and the listener relay.
//
// Threads: Player operations run on the host's calling threads. Init and
// shutdown hold mLifecycleMutex for their whole run. The pipeline's lock
// rules are EnginePipeline's. The event handlers run on the pool of their
// subscription (main or application callback); the kept commands live on
// the main thread only.
#pragma once

#include "audio/AudioPipeline.h"
#include "core/AnyArgs.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/MonotonicClock.h"
#include "core/TrackURI.h"
#include "engine/DeferredCommands.h"
#include "engine/DownloadCoordinatorSlot.h"
#include "engine/EnginePipeline.h"
#include "engine/EngineServices.h"
#include "engine/EngineSettings.h"
#include "engine/EngineShutdown.h"
#include "engine/ListenerRelay.h"
#include "engine/PipelineReset.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/Player.h>
#include <plenkor/SequenceEntry.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

class AudioDriver;
class AudioOutputFormatProvider;
class AuthenticationListener;
class ConcurrencyListener;
class Connection;
class LoggingListener;
class MetricsAggregator;
class MetricsListener;
class NetworkStatusProvider;
class PeriodicManifestRefresher;
class PlatformThreadFactory;
class PlaybackListener;

class PlaybackEngine : public Player {
 public:
  using SteadyTime = MonotonicClock::Clock::time_point;

  PlaybackEngine(std::shared_ptr<PlaybackListener> playbackListener,
                 std::shared_ptr<LoggingListener> loggingListener,
                 std::shared_ptr<MetricsListener> metricsListener,
                 std::shared_ptr<AuthenticationListener> authenticationListener,
                 std::shared_ptr<ConcurrencyListener> concurrencyListener,
                 std::shared_ptr<NetworkStatusProvider> networkStatusProvider,
                 std::shared_ptr<AudioOutputFormatProvider> outputFormatProvider,
                 const std::shared_ptr<PlatformThreadFactory>& threadFactory,
                 std::shared_ptr<AudioDriver> audioDriver);
  ~PlaybackEngine() override;

  PlaybackEngine(const PlaybackEngine&) = delete;
  PlaybackEngine& operator=(const PlaybackEngine&) = delete;

  // Player.
  std::shared_ptr<DownloadCoordinator> createDownloadCoordinator(
      const DownloadCoordinatorConfig& config,
      const std::shared_ptr<DownloadCoordinatorListener>& listener) override;
  EngineError init(const PlayerConfig& config, const ClientInfo& clientInfo,
                   int32_t equalizerBandLayout) override;
  TrackListResult play(const std::vector<std::string>& tracks) override;
  TrackListResult enqueue(const SequenceEntry& anchor,
                          const std::vector<std::string>& tracks) override;
  TrackListResult prebuffer(const std::vector<std::string>& tracks) override;
  void skipToTrack(const SequenceEntry& target) override;
  void seek(const SequenceEntry& target, int64_t positionMs) override;
  void shutdown(std::optional<bool> purgeCustomerData) override;
  double getVolume() override;
  void setVolume(double volume) override;
  int32_t getQueueSizeHint() override;
  int64_t getPlaybackPosition() override;
  bool isPaused() override;
  EngineError setPaused(bool paused) override;
  bool getRangeFlag() override;
  void setRangeFlag(bool flag) override;
  int32_t getCurrentTrackBitrate() override;
  std::string getVersion() override;
  int64_t getDuration() override;
  void reset() override;
  std::optional<int64_t> getCurrentLivePosition() override;
  std::optional<int64_t> getCurrentLiveStreamInfo() override;
  PlayerLogLevel getLogLevel() override;
  void setLogLevel(PlayerLogLevel level) override;
  void setQualitySetting(QualitySetting setting) override;
  QualitySetting getQualitySetting() override;
  void refreshCredentials() override;
  void clearCredentials() override;
  void setProgressInterval(int64_t intervalMs) override;
  void terminateRemoteStreamAndPlay(const std::string& otherDeviceName) override;
  int64_t getProgressInterval() override;
  void setNetworkStallTimeout(int64_t timeoutMs) override;
  bool isMuted() override;
  void setMuted(bool muted) override;
  void setStreamOnWifiOnly(bool wifiOnly) override;
  bool isStreamOnWifiOnly() override;
  void setOfflineMode(bool offline) override;
  bool isOfflineMode() override;
  std::optional<EqualizerSettings> getEqualizerSettings() override;
  void setEqualizerSettings(const std::vector<EqualizerBandGain>& gains) override;
  void setLoudnessNormalization(bool enabled) override;
  bool isLoudnessNormalizationEnabled() override;
  std::optional<FrequencySettings> getBassGain() override;
  void setBassGain(int16_t gain) override;
  std::optional<FrequencySettings> getTrebleGain() override;
  void setTrebleGain(int16_t gain) override;
  DeviceCapability getDeviceCapability() override;
  AudioAttributes getAudioAttributes() override;
  void setCustomerBenefits(int32_t first, int32_t second, int32_t third) override;

  // The deleter of the factory's player: deletes at once, except on one of
  // the engine's own threads (a listener that let go of the last reference),
  // where shutdown cannot wait for that thread; there the engine is deleted
  // on a thread of its own, with an error log.
  static void destroy(PlaybackEngine* engine);

  // True once init has completed with a pipeline and a driver in place, and
  // until shutdown.
  bool checkInitialized() const { return mPipeline.isInitialized(); }

  // The pools' exception handler (on the failing pool's thread): logs,
  // reports "PlenkorUnhandledException" and posts a stop of the pipeline.
  void onThreadException(const std::string& what, const std::string& poolName);

  // Post AudioPipeline::play / stopPipeline to the main pool; dropped when
  // the engine has no pipeline by the time they run.
  void postPlay(SteadyTime requestTime, AudioPipeline::InitiationReason reason);
  void postStop(AudioPipeline::TerminationReason reason);

  // Null before init and after shutdown; owned by the engine.
  AudioPipeline* getAudioPipeline() const { return mPipeline.current(); }

  const std::shared_ptr<NetworkStatusProvider>& getNetworkStatusProvider() const {
    return mServices.networkStatusProvider();
  }

  // The guard around a host listener call: runs it on the calling thread; an
  // exception is logged with the description and dropped. Inside an event
  // handler the call is made once the handler has returned and the engine's
  // lifetime lock is released, so `call` must hold copies, not references.
  static void notifyClient(const std::function<void()>& call, const std::string& description);

 private:
  // Shared with the pools' handlers and the engine's posted tasks, so that
  // those outliving the engine find it gone instead of touching freed memory.
  struct Liveness;
  using Handler = void (PlaybackEngine::*)(const AnyArgs&);

  // Runs fn with the engine when it still exists; the host calls it makes
  // are made after (HostCallDeferral.cpp).
  static void withEngine(const std::shared_ptr<Liveness>& liveness,
                         const std::function<void(PlaybackEngine&)>& fn);
  // Posts fn to the pool, run with the engine while it exists.
  void postToEngine(Dispatcher::PoolType pool, std::function<void(PlaybackEngine&)> fn);

  EngineError initLocked(const PlayerConfig& config, const ClientInfo& clientInfo,
                         int32_t equalizerBandLayout);

  // The wiring to the pools, the customer data and the pipeline's signals
  // (PlaybackEngineServices.cpp); the services themselves are mServices'.
  void createThreadPools(const std::shared_ptr<PlatformThreadFactory>& threadFactory);
  void registerCustomerCallbacks();
  void connectPipelineSignals();

  // Commands (PlaybackEngineCommands.cpp); those kept for the customer's
  // home are mCommands'.
  TrackListResult acceptTrackList(const std::vector<std::string>& tracks,
                                  DeferredCommands::PendingAction::Kind kind);

  // Subscriptions and the handlers that act on the pipeline
  // (PlaybackEngineEvents.cpp); the others are the relay's.
  using BoundHandler = std::function<void(PlaybackEngine&, const AnyArgs&)>;
  void subscribeEvents();
  void subscribeBound(const char* eventName, BoundHandler handler, Dispatcher::PoolType pool);
  void subscribe(const char* eventName, Handler handler, Dispatcher::PoolType pool);
  void subscribe(const char* eventName, ListenerRelay::Handler handler, Dispatcher::PoolType pool);
  void onAudioSessionInterrupted(const AnyArgs& values);
  void onTrackPlaybackFailed(const AnyArgs& values);
  void onTrackInitFailed(const AnyArgs& values);
  void onBufferSizeChanged(const AnyArgs& values);

  // The pipeline and the driver; first, so that they go last.
  EnginePipeline mPipeline;
  std::vector<std::shared_ptr<Connection>> mEventConnections;
  std::unique_ptr<PeriodicManifestRefresher> mManifestRefresher;
  std::optional<std::string> mDrmFolder;
  std::string mStorageFolder;
  std::shared_ptr<PlaybackListener> mPlaybackListener;
  // Main thread only.
  DeferredCommands mCommands;
  // Started by init and stopped by shutdown; holds the logging, network
  // status and authentication listeners.
  EngineServices mServices;
  // Passes the events on to the host's listeners; its handlers run as the
  // engine's do, under the lifetime lock.
  ListenerRelay mRelay;
  // The settings and queries on the pipeline.
  EngineSettings mSettings;
  std::shared_ptr<MetricsAggregator> mMetricsAggregator;
  std::shared_ptr<AudioOutputFormatProvider> mOutputFormatProvider;
  std::atomic<int32_t> mQueueSizeHint{1};
  // The pipeline's reset, asked for by reset and waited for by shutdown.
  PipelineReset mReset;
  // Serialises init and shutdown.
  std::mutex mLifecycleMutex;
  std::shared_ptr<Liveness> mLiveness;
  DownloadCoordinatorSlot mDownloads;
  EngineShutdown mShutdown;
};

}  // namespace plenkor
