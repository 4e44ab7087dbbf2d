// The engine behind the Player interface: holds the host's listeners, the
// audio driver and the four thread pools from construction on, and the audio
// pipeline, the metrics aggregator and the manifest refresher from init on.
//
// Threads: constructed and initialised on the host's calling thread. Init
// holds mLifecycleMutex for its whole run so that a concurrent second init
// waits and is then refused. The pools' exception handler runs on the failing
// pool's thread.
#pragma once

#include "audio/AudioPipeline.h"
#include "core/Dispatcher.h"
#include "core/Error.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/Player.h>

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <condition_variable>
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

  EngineError init(const PlayerConfig& config, const ClientInfo& clientInfo,
                   int32_t equalizerBandLayout) override;
  int32_t getQueueSizeHint() override;
  bool isPaused() override;

  // True once init has completed with a pipeline and a driver in place.
  bool checkInitialized() const;

  // The pools' exception handler (on the failing pool's thread): logs,
  // reports "PlenkorUnhandledException" and posts a stop of the pipeline.
  void onThreadException(const std::string& what, const std::string& poolName);

  // Posts AudioPipeline::stopPipeline to the main pool; dropped when the
  // engine is not initialised by the time it runs.
  void postStop(AudioPipeline::TerminationReason reason);

  // Null before init; owned by the engine.
  AudioPipeline* getAudioPipeline() const { return mAudioPipeline.get(); }

  const std::shared_ptr<NetworkStatusProvider>& getNetworkStatusProvider() const {
    return mNetworkStatusProvider;
  }

 private:
  // Shared with the pools' handlers and the engine's posted tasks, so that
  // those outliving the engine find it gone instead of touching freed memory.
  struct Liveness;

  void createThreadPools(const std::shared_ptr<PlatformThreadFactory>& threadFactory);
  // Runs fn with the engine when it still exists.
  static void withEngine(const std::shared_ptr<Liveness>& liveness,
                         const std::function<void(PlaybackEngine&)>& fn);
  EngineError initLocked(const PlayerConfig& config, const ClientInfo& clientInfo,
                         int32_t equalizerBandLayout);
  void connectLoggingListener();
  bool excludeInputPathsFromBackup(const PlayerConfig& config) const;
  void registerCustomerCallbacks();
  void connectPipelineSignals();

  // Relay of engine events to the host; the subscriptions come with the
  // listener relay.
  void subscribeEvents();
  // Customer-data callbacks, on the main pool; their handling comes with the
  // playback commands that wait for the customer's home.
  void onCustomerHomeUpdated();
  void onCustomerInfoLoaded();
  void onCustomerHomeSyncFailed(const Error& error);

  // The guard around a host listener call: an exception is logged and dropped.
  static void notifyClient(const std::function<void()>& call, const char* description);
  void reportNotInitialized();

  std::unique_ptr<AudioPipeline> mAudioPipeline;
  std::shared_ptr<AudioDriver> mAudioDriver;
  std::vector<std::shared_ptr<Connection>> mEventConnections;
  std::unique_ptr<PeriodicManifestRefresher> mManifestRefresher;
  std::optional<std::string> mDrmFolder;
  std::string mStorageFolder;
  std::shared_ptr<PlaybackListener> mPlaybackListener;
  std::shared_ptr<LoggingListener> mLoggingListener;
  std::shared_ptr<MetricsListener> mMetricsListener;
  std::shared_ptr<NetworkStatusProvider> mNetworkStatusProvider;
  std::shared_ptr<ConcurrencyListener> mConcurrencyListener;
  std::atomic<int32_t> mCurrentTrackId{0};
  std::shared_ptr<AuthenticationListener> mAuthenticationListener;
  std::shared_ptr<MetricsAggregator> mMetricsAggregator;
  std::shared_ptr<AudioOutputFormatProvider> mOutputFormatProvider;
  boost::signals2::connection mLoggingConnection;
  std::atomic<int32_t> mQueueSizeHint{1};
  std::atomic<bool> mStreamOnWifiOnly{false};
  std::atomic<bool> mOfflineMode{false};
  bool mPendingFinish = false;
  int32_t mPendingFinishId = 0;
  std::mutex mResetMutex;
  std::condition_variable mResetFinished;
  bool mResetRunning = false;
  std::atomic<bool> mInitialized{false};
  AudioAttributes mLastAudioAttributes{};
  // Serialises init with itself (and, as they come, the commands and shutdown).
  std::mutex mLifecycleMutex;
  std::shared_ptr<Liveness> mLiveness;
};

}  // namespace plenkor
