// The process-wide services the play engine runs on, started in init's order
// and stopped at shutdown, the relay of the log to the host's logging
// listener, and the request-signing credentials.
#include "engine/EngineServices.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/DispatcherPool.h"
#include "core/Log.h"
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
#include "services/KTQAuthStrategy.h"
#include "services/NevrinMetricsReporter.h"
#include "services/OauthStrategy.h"
#include "services/ScopedCleanse.h"
#include "storage/DownloadStorage.h"
#include "streaming/StartHighSelector.h"

#include <plenkor/AuthenticationListener.h>
#include <plenkor/LoggingListener.h>
#include <plenkor/NetworkStatusProvider.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace plenkor {

namespace {

// Before init and after shutdown there is no authenticator; the host's call
// must not end in our exception.
void installAuthStrategy(std::unique_ptr<AuthStrategy> strategy) {
  try {
    Authenticator::setStrategy(std::move(strategy));
  } catch (const std::logic_error& e) {
    ENGINE_LOG(error) << e.what();
  }
}

// Stops the pools, waiting for each until the deadline; answers the main
// pool when its running task outlasted it.
std::shared_ptr<Dispatcher::Pool> destroyPools(int64_t deadline) {
  std::shared_ptr<Dispatcher::Pool> busyMainPool;
  // The download sequence goes first: its steps post to the others.
  for (Dispatcher::PoolType type :
       {Dispatcher::kDownloadThread, Dispatcher::kMainThread, Dispatcher::kIOThread,
        Dispatcher::kApplicationCallbackThread, Dispatcher::kDRMThread}) {
    std::shared_ptr<Dispatcher::Pool> pool = Dispatcher::extractPool(type);
    if (pool && !pool->stopBy(deadline, engine_internal::kStuckTaskNanos) &&
        type == Dispatcher::kMainThread) {
      busyMainPool = pool;
    }
  }
  return busyMainPool;
}

}  // namespace

EngineServices::EngineServices(std::shared_ptr<LoggingListener> loggingListener,
                               std::shared_ptr<NetworkStatusProvider> networkStatusProvider,
                               std::shared_ptr<AuthenticationListener> authenticationListener)
    : mLoggingListener(std::move(loggingListener)),
      mNetworkStatusProvider(std::move(networkStatusProvider)),
      mAuthenticationListener(std::move(authenticationListener)) {}

// The host's logging listener is not kept alive by a logger that outlives
// the engine.
EngineServices::~EngineServices() { disconnectLoggingListener(); }

void EngineServices::createThreadPools(const std::shared_ptr<PlatformThreadFactory>& threadFactory,
                                       const ExceptionHandler& onException) {
  const std::pair<Dispatcher::PoolType, const char*> pools[] = {
      {Dispatcher::kMainThread, "kMainThread"},
      {Dispatcher::kIOThread, "kIOThread"},
      {Dispatcher::kApplicationCallbackThread, "kApplicationCallbackThread"},
      {Dispatcher::kDRMThread, "kDrmCallbackThread"},
      {Dispatcher::kDownloadThread, "kDownloadThread"},
  };
  for (const auto& [type, name] : pools) {
    Dispatcher::createPool(type, threadFactory,
                           [onException, poolName = std::string(name)](const std::string& what) {
                             onException(what, poolName);
                           });
  }
}

void EngineServices::connectLoggingListener() {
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

void EngineServices::disconnectLoggingListener() { mLoggingConnection.disconnect(); }

bool EngineServices::excludeInputPathsFromBackup(const PlayerConfig& config) {
  if (!excludeFromBackup(config.configFilePath)) return false;
  if (!excludeFromBackup(config.backupExcludedPath)) return false;
  if (!excludeFromBackup(config.storageFolder)) return false;
  return !config.drmFolder || excludeFromBackup(*config.drmFolder);
}

EngineError EngineServices::startConfiguration(const PlayerConfig& config,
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

void EngineServices::startNetworkStatus() {
  NetworkStatus::initialize();
  NetworkStatus::setProvider(mNetworkStatusProvider);
  if (mNetworkStatusProvider) {
    mNetworkStatusProvider->startMonitoring(std::make_shared<NetworkReachabilityNotifierImpl>());
  }
}

void EngineServices::startCustomerServices(const PlayerConfig& config) {
  const std::filesystem::path storageFolder(config.storageFolder);
  Metrics::initialize(storageFolder, [](const std::filesystem::path& folder) {
    return std::make_shared<NevrinMetricsReporter>(folder);
  });
  CustomerSubscription::initialize(storageFolder);
}

std::shared_ptr<Dispatcher::Pool> EngineServices::stop(int64_t deadline) {
  // Storage work already queued (the removal of a copy a download replaced,
  // the last writes of a download) runs before the stores close, within the
  // deadline: a stop never cuts a change it has announced or begun.
  if (!engine_internal::drainPool(Dispatcher::kIOThread, deadline)) {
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

void EngineServices::refreshCredentials() {
  ENGINE_LOG(info) << "Refreshing request signing credentials";
  // Asked for on the caller's thread without the guard: the host gets its
  // own exception back.
  std::unique_ptr<AuthStrategy> strategy;
  if (Config::getAuthStrategy() == 0) {
    strategy = std::make_unique<OauthStrategy>(mAuthenticationListener->getAccessToken());
  } else {
    std::string signingKey = mAuthenticationListener->getSigningKey();
    const ScopedCleanse wipe(signingKey);
    strategy =
        std::make_unique<KTQAuthStrategy>(mAuthenticationListener->getAccessToken(), signingKey);
  }
  installAuthStrategy(std::move(strategy));
}

void EngineServices::clearCredentials() { installAuthStrategy(nullptr); }

}  // namespace plenkor
