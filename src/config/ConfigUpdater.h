// Keeps the engine's settings in step with the remote-configuration service
// for the life of the process.
//
// The settings store creates one updater with itself, hands it the client's
// identity during the engine's init and stops it at shutdown. Each sync runs
// on a short-lived thread of its own, started by a delayed task on the IO
// pool, so a query never blocks a pool. A received configuration goes to the
// settings store; the next sync follows after 30 minutes, after 15 following
// a failure, or after the service's wait when throttled.
//
// Threads: setClientAttributes and start on the engine's init thread; the
// delayed task on the IO pool; the sync, its callbacks and the scheduling of
// the next sync on the sync thread; stop on the shutdown thread. After stop,
// a sync still under way neither touches the settings store nor schedules.
#pragma once

#include "config/ConfigurationSyncCallback.h"
#include "config/SyncThrottle.h"
#include "core/Dispatcher.h"
#include "core/Mutex.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace boost {
class thread;
}  // namespace boost

namespace plenkor {

struct ClientInfo;
class BelvoManager;
class RemoteConfigurationFetcher;

// The name of the engine's configuration at the remote-configuration service.
inline constexpr const char* kRemoteConfigZOP =
    "zop:plenkor:remote-config:zone1:314159265358:appConfig:plenkor1";

class ConfigUpdater : public std::enable_shared_from_this<ConfigUpdater>,
                      public ConfigurationSyncCallback {
 public:
  // Between syncs, counted from the last applied configuration.
  static constexpr boost::posix_time::time_duration kSyncPeriod{0, 30, 0};
  // After a failed sync or a configuration the store refused.
  static constexpr boost::posix_time::time_duration kRetryInterval{0, 15, 0};
  // Failures in a row after which the updater waits a full period.
  static constexpr uint8_t kMaxFailedAttempts = 3;
  // The longest `stop` waits for a running sync.
  static constexpr std::chrono::seconds kStopTimeout{5};
  // How often `stop` cancels the query of a sync that is still running.
  static constexpr std::chrono::milliseconds kCancelInterval{10};

  // Posts a task to run once after the delay.
  using DelayedPost = std::function<void(Task, const boost::posix_time::time_duration&)>;

  // What the updater runs on; every empty part takes the engine's own.
  struct Environment {
    // The configuration to keep in step with.
    std::string resourceName = kRemoteConfigZOP;
    // UTC wall time: the first delay and the manager's gate. Must outlive
    // the updater and its manager.
    const Clock* clock = &systemClock();
    // Dispatcher::postDelayed on the IO pool.
    DelayedPost postDelayed;
    // The query over the engine's HTTP client.
    std::shared_ptr<RemoteConfigurationFetcher> fetcher;
  };

  // Builds the manager of the engine's configuration (one per resource name
  // for the whole process: a second updater shares it). Always owned through
  // a shared pointer.
  ConfigUpdater();
  explicit ConfigUpdater(Environment environment);
  ~ConfigUpdater() override;
  ConfigUpdater(const ConfigUpdater&) = delete;
  ConfigUpdater& operator=(const ConfigUpdater&) = delete;

  // The identity sent with every query; called once, before `start`.
  void setClientAttributes(const ClientInfo& clientInfo, const std::string& customerId,
                           const std::string& deviceTypeId, const std::string& deviceId,
                           const std::string& marketplaceId, const std::string& musicTerritory);
  // Schedules the first sync: at once, or 30 minutes after the last applied
  // configuration. Called once, after `setClientAttributes`.
  void start();
  // Ends scheduling, cancels the query of a running sync and waits at most
  // kStopTimeout for it to end; never from a sync itself.
  void stop();

  // The outcome of a sync, on the sync thread.
  void onModified(std::shared_ptr<Configuration> configuration) override;
  void onUnmodified(std::shared_ptr<Configuration> configuration) override;
  void onFailure(std::string message) override;
  void onThrottled(int32_t milliseconds) override;

 private:
  void scheduleSync(const boost::posix_time::time_duration& delay);
  void retrySync();
  // Posts the task that starts the next sync thread.
  void postSyncTask(const boost::posix_time::time_duration& delay);
  // The delayed task.
  void startSyncThread();
  // The body of the sync thread.
  void sync();
  bool isStopped();

  const Clock& mClock;
  const DelayedPost mPostDelayed;
  const std::shared_ptr<BelvoManager> mManager;
  // Failed syncs in a row; only one sync thread at a time reaches a callback.
  std::atomic<uint8_t> mFailedAttempts{0};

  // Guards mSyncThread and mStopped; held while a received configuration is
  // applied, so stop never returns in the middle of it.
  Mutex mStateMutex;
  std::shared_ptr<boost::thread> mSyncThread PLENKOR_GUARDED_BY(mStateMutex);
  bool mStopped PLENKOR_GUARDED_BY(mStateMutex) = false;
  // One stop at a time joins the thread.
  Mutex mStopMutex;
};

}  // namespace plenkor
