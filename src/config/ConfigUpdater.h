// Keeps the engine's settings in step with the remote-configuration service.
//
// The settings store creates one updater with itself, hands it the client's
// identity during the engine's init and stops it at shutdown. This build has
// no remote-configuration client yet: the updater takes its calls and
// schedules nothing, so the settings stay those of the settings file.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace plenkor {

struct ClientInfo;

class ConfigUpdater {
 public:
  // Between syncs, counted from the last applied configuration.
  static constexpr boost::posix_time::time_duration kSyncPeriod{0, 30, 0};
  // After a failed sync or a configuration the store refused.
  static constexpr boost::posix_time::time_duration kRetryInterval{0, 15, 0};
  // Failures in a row after which the updater waits a full period.
  static constexpr uint8_t kMaxFailedAttempts = 3;
  // The longest `stop` waits for a running sync.
  static constexpr std::chrono::seconds kStopTimeout{5};

  ConfigUpdater() = default;
  ConfigUpdater(const ConfigUpdater&) = delete;
  ConfigUpdater& operator=(const ConfigUpdater&) = delete;

  // The identity sent with every query; called once, before `start`.
  void setClientAttributes(const ClientInfo& clientInfo, const std::string& customerId,
                           const std::string& deviceTypeId, const std::string& deviceId,
                           const std::string& marketplaceId, const std::string& musicTerritory);
  // Schedules the first sync; called once, after `setClientAttributes`.
  void start();
  // Waits at most kStopTimeout for a running sync; never from a sync itself.
  void stop();
};

}  // namespace plenkor
