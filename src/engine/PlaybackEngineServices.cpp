// The process-wide services the engine runs on: started by init in its order
// (settings and HTTP, network status, metrics and the customer's data) and
// stopped by shutdown, with the host's logging listener, the customer-data
// callbacks and the pipeline's progress signals wired to the engine.
#include "engine/PlaybackEngine.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Dispatcher.h"
#include "core/DispatcherPool.h"
#include "core/Log.h"
#include "core/MonotonicClock.h"
#include "core/MessageLoggedSignal.h"
#include "core/PlatformThreadFactory.h"
#include "drm/DRMSessionFactory.h"
#include "engine/PlaybackEngineInternal.h"
#include "metrics/Metrics.h"
#include "network/Client.h"
#include "network/NetworkReachabilityNotifierImpl.h"
#include "network/NetworkStatus.h"
#include "services/Authenticator.h"
#include "services/BackupExclusion.h"
#include "services/CustomerSubscription.h"
#include "services/NevrinMetricsReporter.h"
#include "storage/DownloadStorage.h"
#include "streaming/StartHighSelector.h"

#include <plenkor/LoggingListener.h>
#include <plenkor/NetworkStatusProvider.h>
#include <plenkor/PlaybackListener.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <utility>

namespace plenkor {

EngineError PlaybackEngine::startConfiguration(const PlayerConfig& config,
                                               const ClientInfo& clientInfo,
                                               const ServiceEndpoints& endpoints) {
  // A missing or unreadable file leaves the compiled-in defaults; the store
  // logs why.
  Config::loadFromFile(config.configFilePath);
  Config::setStreamingConcurrencyCheck(config.streamingConcurrencyCheck);
  const EngineError vexlResult = EngineError::fromError(Config::setVexlConfig(endpoints));
  Config::setAuthStrategy(config.authStrategy);
  Http::Client::initializeDefault();
  Config::startConfigUpdater(clientInfo, endpoints);
  return vexlResult;
}

void PlaybackEngine::startNetworkStatus() {
  NetworkStatus::initialize();
  NetworkStatus::setProvider(mNetworkStatusProvider);
  if (mNetworkStatusProvider) {
    mNetworkStatusProvider->startMonitoring(std::make_shared<NetworkReachabilityNotifierImpl>());
  }
}

void PlaybackEngine::startCustomerServices(const PlayerConfig& config) {
  const std::filesystem::path storageFolder(config.storageFolder);
  Metrics::initialize(storageFolder, [](const std::filesystem::path& folder) {
    return std::make_shared<NevrinMetricsReporter>(folder);
  });
  CustomerSubscription::initialize(storageFolder);
  registerCustomerCallbacks();
}

std::shared_ptr<Dispatcher::Pool> PlaybackEngine::stopServices(int64_t deadline) {
  // Storage work already queued (the removal of a copy a download replaced,
  // the last writes of a download) runs before the stores close, within the
  // deadline: a stop never cuts a change it has announced or begun.
  auto queuedRan = std::make_shared<std::promise<void>>();
  std::future<void> ran = queuedRan->get_future();
  Dispatcher::post(Dispatcher::kIOThread, [queuedRan] { queuedRan->set_value(); });
  if (ran.wait_until(MonotonicClock::toTimePoint(deadline)) != std::future_status::ready) {
    ENGINE_LOG(error) << "Queued storage work did not finish in time; closing the stores";
  }
  DownloadStorage::shutdown();
  DRMSessionFactory::shutdown();
  const std::shared_ptr<Dispatcher::Pool> busyMainPool = destroyPools(deadline);
  Dispatcher::shutdown();
  Config::shutdown();
  Http::Client::shutdown();
  Metrics::shutdown();
  StartHighSelectorState::destroyInstance();
  CustomerSubscription::shutdown();
  Authenticator::shutdown();
  NetworkStatus::shutdown();
  return busyMainPool;
}

void PlaybackEngine::createThreadPools(
    const std::shared_ptr<PlatformThreadFactory>& threadFactory) {
  const std::pair<Dispatcher::PoolType, const char*> pools[] = {
      {Dispatcher::kMainThread, "kMainThread"},
      {Dispatcher::kIOThread, "kIOThread"},
      {Dispatcher::kApplicationCallbackThread, "kApplicationCallbackThread"},
      {Dispatcher::kDRMThread, "kDrmCallbackThread"},
  };
  for (const auto& [type, name] : pools) {
    Dispatcher::createPool(
        type, threadFactory,
        [liveness = mLiveness, poolName = std::string(name)](const std::string& what) {
          withEngine(liveness,
                     [&](PlaybackEngine& engine) { engine.onThreadException(what, poolName); });
        });
  }
}

std::shared_ptr<Dispatcher::Pool> PlaybackEngine::destroyPools(int64_t deadline) {
  std::shared_ptr<Dispatcher::Pool> busyMainPool;
  for (Dispatcher::PoolType type :
       {Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread,
        Dispatcher::kDRMThread}) {
    std::shared_ptr<Dispatcher::Pool> pool = Dispatcher::extractPool(type);
    if (pool && !pool->stopBy(deadline) && type == Dispatcher::kMainThread) busyMainPool = pool;
  }
  return busyMainPool;
}

void PlaybackEngine::connectLoggingListener() {
  std::shared_ptr<LoggingListener> listener = mLoggingListener;
  auto relay =
      Dispatcher::bindCallback(Dispatcher::kApplicationCallbackThread,
                               [listener](int64_t timeMs, PlayerLogLevel level,
                                          const std::string& message, const std::string& line) {
                                 // Dropped without a log line: a record about the failure would
                                 // reach the same listener again and loop.
                                 try {
                                   listener->logMessage(timeMs, level, message, line);
                                 } catch (...) {
                                 }
                               });
  mLoggingConnection = Log::instance().messageLogged.connect(relay, boost::signals2::at_back);
}

bool PlaybackEngine::excludeInputPathsFromBackup(const PlayerConfig& config) const {
  if (!excludeFromBackup(config.configFilePath)) return false;
  if (!excludeFromBackup(config.backupExcludedPath)) return false;
  if (!excludeFromBackup(config.storageFolder)) return false;
  return !config.drmFolder || excludeFromBackup(*config.drmFolder);
}

void PlaybackEngine::registerCustomerCallbacks() {
  const auto onMain = [liveness = mLiveness](void (PlaybackEngine::*handler)()) {
    return Dispatcher::bindCallback(Dispatcher::kMainThread, [liveness, handler] {
      withEngine(liveness, [handler](PlaybackEngine& engine) { (engine.*handler)(); });
    });
  };
  CustomerSubscription::registerCustomerHomeCallback(
      onMain(&PlaybackEngine::onCustomerHomeUpdated));
  CustomerSubscription::registerCustomerInfoLoadedCallback(
      onMain(&PlaybackEngine::onCustomerInfoLoaded));
  CustomerSubscription::registerCustomerHomeSyncFailedCallback(
      Dispatcher::bindCallback(Dispatcher::kMainThread, [liveness = mLiveness](const Error& error) {
        withEngine(liveness,
                   [&error](PlaybackEngine& engine) { engine.onCustomerHomeSyncFailed(error); });
      }));
}

void PlaybackEngine::connectPipelineSignals() {
  // Not guarded: an exception from the host reaches the pool's handler.
  std::shared_ptr<PlaybackListener> listener = mPlaybackListener;
  mAudioPipeline->mProgressSignal.connect(Dispatcher::bindCallback(
      Dispatcher::kApplicationCallbackThread, [listener](int32_t sequenceId, int64_t positionMs) {
        listener->playbackProgressed(sequenceId, positionMs);
      }));
  mAudioPipeline->mMutedSignal.connect(
      Dispatcher::bindCallback(Dispatcher::kApplicationCallbackThread,
                               [listener](bool muted) { listener->mutedChanged(muted); }));
}

}  // namespace plenkor
