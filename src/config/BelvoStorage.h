// Where a remote-configuration manager keeps its last record (called
// "RemoteConfigurationDB" in the client's messages).
#pragma once

#include <memory>

namespace plenkor {

class BelvoZOP;
class RemoteConfiguration;

class BelvoStorage {
 public:
  virtual ~BelvoStorage() = default;

  virtual void save(std::shared_ptr<RemoteConfiguration> record) = 0;
  // The record kept for the resource name, or empty.
  virtual std::shared_ptr<RemoteConfiguration> load(std::shared_ptr<BelvoZOP> resourceName) = 0;
};

}  // namespace plenkor
