// The engine behind the Player interface: a coordinator that owns its jobs,
// wires them at construction and hands each Player operation to the job that
// does it; PlayerSettingsFront, which it builds on, answers the settings and
// queries from those jobs. It holds the host's parts from construction until
// shutdown.
//
// Threads: Player operations run on the host's threads; init and shutdown
// hold mLifecycleMutex for their whole run. Each job's header gives its own.
#pragma once

#include "core/Mutex.h"
#include "engine/PlayerSettingsFront.h"

#include <plenkor/Player.h>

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
class DownloadCoordinatorSlot;
class EngineCommands;
class EngineEvents;
class EngineLiveness;
class EnginePipeline;
class EngineServices;
class EngineSettings;
class EngineShutdown;
class ListenerRelay;
class LoggingListener;
class MetricsAggregator;
class MetricsListener;
class NetworkStatusProvider;
class PeriodicManifestRefresher;
class PipelineReset;
class PlatformThreadFactory;
class PlaybackListener;

class PlaybackEngine : public PlayerSettingsFront {
 public:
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

  // Life: init here, then EngineShutdown, PipelineReset, DownloadCoordinatorSlot.
  EngineError init(const PlayerConfig& config, const ClientInfo& clientInfo,
                   int32_t equalizerBandLayout) override;
  void shutdown(std::optional<bool> purgeCustomerData) override;
  void reset() override;
  std::shared_ptr<DownloadCoordinator> createDownloadCoordinator(
      const DownloadCoordinatorConfig& config,
      const std::shared_ptr<DownloadCoordinatorListener>& listener) override;
  // Commands: EngineCommands.
  TrackListResult play(const std::vector<std::string>& tracks) override;
  TrackListResult enqueue(const SequenceEntry& anchor,
                          const std::vector<std::string>& tracks) override;
  TrackListResult prebuffer(const std::vector<std::string>& tracks) override;
  void skipToTrack(const SequenceEntry& target) override;
  void seek(const SequenceEntry& target, int64_t positionMs) override;
  EngineError setPaused(bool paused) override;
  // Credentials: EngineServices.
  void refreshCredentials() override;
  void clearCredentials() override;
  // The queue size hint the settings gave at init; the other settings and
  // queries: PlayerSettingsFront.
  int32_t getQueueSizeHint() override;

  // The pipeline's and the services' jobs, for what reads them from outside.
  const EnginePipeline& pipeline() const;
  const EngineServices& services() const;

 private:
  EngineError initLocked(const PlayerConfig& config, const ClientInfo& clientInfo,
                         int32_t equalizerBandLayout) PLENKOR_REQUIRES(mLifecycleMutex);

  // Destroyed in the reverse order: the pipeline and the driver go last.
  // The jobs are made by the constructor and kept until the engine goes;
  // what they hold keeps its own rules.
  const std::unique_ptr<EnginePipeline> mPipeline;
  // Made in the constructor's body, after the jobs it reaches.
  std::unique_ptr<EngineEvents> mEvents PLENKOR_NOT_GUARDED("set by the constructor, kept after");
  std::unique_ptr<PeriodicManifestRefresher> mManifestRefresher PLENKOR_GUARDED_BY(mLifecycleMutex);
  std::unique_ptr<EngineCommands> mCommands
      PLENKOR_NOT_GUARDED("set by the constructor, kept after");
  const std::unique_ptr<EngineServices> mServices;
  const std::unique_ptr<ListenerRelay> mRelay;
  const std::unique_ptr<EngineSettings> mSettings;
  std::shared_ptr<MetricsAggregator> mMetricsAggregator PLENKOR_GUARDED_BY(mLifecycleMutex);
  // An init that failed has started services it does not take down again:
  // a later init on this engine is refused, and the host makes a new player.
  bool mInitFailed PLENKOR_GUARDED_BY(mLifecycleMutex) = false;
  const std::shared_ptr<AudioOutputFormatProvider> mOutputFormatProvider;
  std::atomic<int32_t> mQueueSizeHint{1};
  const std::unique_ptr<PipelineReset> mReset;
  // Held by init and shutdown.
  Mutex mLifecycleMutex;
  const std::unique_ptr<EngineLiveness> mLiveness;
  const std::unique_ptr<DownloadCoordinatorSlot> mDownloads;
  const std::unique_ptr<EngineShutdown> mShutdown;
};

}  // namespace plenkor
