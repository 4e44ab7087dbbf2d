// Told the outcome of one remote-configuration sync, on the thread that ran
// the sync, after the manager has released its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace plenkor {

class Configuration;

class ConfigurationSyncCallback {
 public:
  virtual ~ConfigurationSyncCallback() = default;

  // The service delivered a new configuration (empty when its answer had none).
  virtual void onModified(std::shared_ptr<Configuration> configuration) = 0;
  // No change; the argument is the stored configuration, possibly empty.
  virtual void onUnmodified(std::shared_ptr<Configuration> configuration) = 0;
  // The query failed with this message.
  virtual void onFailure(std::string message) = 0;
  // The sync was refused or throttled: milliseconds until the next allowed
  // one, never negative.
  virtual void onThrottled(int32_t milliseconds) = 0;
};

}  // namespace plenkor
