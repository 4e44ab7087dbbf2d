// The process-wide services the play engine runs on, and the host listeners
// only they use: the settings store and HTTP client, the network status, the
// metrics and the customer's data, the host's logging listener and the
// request-signing credentials asked of its authentication listener. The
// engine starts them in init's order and stops them at shutdown.
//
// Threads: the engine calls start and stop under its lifecycle lock; the
// credential calls come from the host's threads and ask the host's listener
// on the caller's thread, with no engine lock held.
#pragma once

#include "core/Dispatcher.h"

#include <plenkor/ClientInfo.h>
#include <plenkor/EngineError.h>
#include <plenkor/PlayerConfig.h>

#include <boost/signals2/connection.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plenkor {

class AuthenticationListener;
class LoggingListener;
class NetworkStatusProvider;
class PlatformThreadFactory;
struct ServiceEndpoints;

class EngineServices {
 public:
  EngineServices(std::shared_ptr<LoggingListener> loggingListener,
                 std::shared_ptr<NetworkStatusProvider> networkStatusProvider,
                 std::shared_ptr<AuthenticationListener> authenticationListener);
  ~EngineServices();

  EngineServices(const EngineServices&) = delete;
  EngineServices& operator=(const EngineServices&) = delete;

  // Relays the log's records to the host's logging listener on the
  // application callback pool, until disconnectLoggingListener.
  void connectLoggingListener();
  void disconnectLoggingListener();

  // Creates the main, IO, application callback and DRM pools; onException
  // runs on the pool whose task threw (construction's step).
  using ExceptionHandler = std::function<void(const std::string& what, const std::string& pool)>;
  static void createThreadPools(const std::shared_ptr<PlatformThreadFactory>& threadFactory,
                                const ExceptionHandler& onException);

  // False when one of the host's paths could not be excluded from backup.
  static bool excludeInputPathsFromBackup(const PlayerConfig& config);

  // The settings store and HTTP client; answers the result of installing
  // the endpoints.
  static EngineError startConfiguration(const PlayerConfig& config, const ClientInfo& clientInfo,
                                        const ServiceEndpoints& endpoints);
  void startNetworkStatus();
  // Metrics and the customer's data, kept in the host's storage folder.
  static void startCustomerServices(const PlayerConfig& config);

  // Stops the services and the pools, waiting for each pool until the
  // deadline; answers the main pool when its running task outlasted it.
  std::shared_ptr<Dispatcher::Pool> stop(int64_t deadline);

  // Asks the host's authentication listener for the credentials and installs
  // them in the authenticator; the host's own exception reaches the caller.
  void refreshCredentials();
  void clearCredentials();

  const std::shared_ptr<NetworkStatusProvider>& networkStatusProvider() const {
    return mNetworkStatusProvider;
  }

 private:
  const std::shared_ptr<LoggingListener> mLoggingListener;
  const std::shared_ptr<NetworkStatusProvider> mNetworkStatusProvider;
  const std::shared_ptr<AuthenticationListener> mAuthenticationListener;
  boost::signals2::connection mLoggingConnection;
};

}  // namespace plenkor
