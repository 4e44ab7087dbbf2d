// Asks the remote-configuration service for one application configuration;
// the embedding code supplies it to the manager.
#pragma once

#include <memory>
#include <string>

namespace plenkor {

class RemoteConfiguration;

class RemoteConfigurationFetcher {
 public:
  virtual ~RemoteConfigurationFetcher() = default;

  // Returns a record, never an empty pointer, or throws: BelvoThrottleException
  // when the service asks to wait, BelvoNetworkException when the query
  // failed, anything else for an answer the client cannot use.
  virtual std::shared_ptr<RemoteConfiguration> fetch(const std::string& resourceName,
                                                     const std::string& attributes,
                                                     const std::string& entityTag) = 0;

  // Ends a fetch under way on another thread, which then fails as a network
  // failure; does nothing when no fetch is under way.
  virtual void cancel() {}
};

}  // namespace plenkor
