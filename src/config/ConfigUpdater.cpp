#include "config/ConfigUpdater.h"

#include "config/Attributes.h"
#include "config/BelvoManager.h"
#include "config/Config.h"
#include "config/Configuration.h"
#include "config/RemoteConfigManagerBuilder.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/ThreadName.h"
#include "core/UtcTime.h"

#include <plenkor/ClientInfo.h>

#include <boost/chrono/duration.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace plenkor {

namespace {

std::shared_ptr<BelvoManager> buildManager(const ConfigUpdater::Environment& environment) {
  RemoteConfigManagerBuilder builder;
  if (environment.fetcher) builder.withFetcher(environment.fetcher);
  builder.withClock(*environment.clock);
  builder.withResourceName(environment.resourceName);
  return builder.build();
}

ConfigUpdater::DelayedPost ioPoolPost(ConfigUpdater::DelayedPost post) {
  if (post) return post;
  return [](Task task, const boost::posix_time::time_duration& delay) {
    Dispatcher::postDelayed(Dispatcher::kIOThread, std::move(task), delay);
  };
}

}  // namespace

ConfigUpdater::ConfigUpdater() : ConfigUpdater(Environment()) {}

ConfigUpdater::ConfigUpdater(Environment environment)
    : mClock(*environment.clock),
      mPostDelayed(ioPoolPost(environment.postDelayed)),
      mManager(buildManager(environment)) {}

ConfigUpdater::~ConfigUpdater() {
  // A sync still running finishes on its own; it holds its own references.
  if (mSyncThread && mSyncThread->joinable()) mSyncThread->detach();
}

void ConfigUpdater::setClientAttributes(const ClientInfo& clientInfo, const std::string& customerId,
                                        const std::string& deviceTypeId,
                                        const std::string& deviceId,
                                        const std::string& marketplaceId,
                                        const std::string& musicTerritory) {
  const std::shared_ptr<Attributes> attributes = mManager->getAttributes();
  attributes->addAttribute("deviceDescription", clientInfo.deviceDescription);
  attributes->addAttribute("deviceCategory", clientInfo.deviceCategory);
  attributes->addAttribute("versionID", clientInfo.versionId);
  attributes->addAttribute("osVersion", clientInfo.osVersion);
  attributes->addAttribute("marketplaceID", marketplaceId);
  attributes->addAttribute("musicTerritory", musicTerritory);
  attributes->addAttribute("deviceTypeID", deviceTypeId);
  attributes->addAttribute("deviceID", deviceId);
  attributes->addAttribute("customerID", customerId);
}

void ConfigUpdater::start() {
  namespace pt = boost::posix_time;
  // The store turns a time it cannot hold into no time at all.
  const pt::ptime stored = Config::getModifiedTime();
  const pt::ptime clock = utcTime(mClock);
  const pt::ptime now(clock.date(), pt::seconds(clock.time_of_day().total_seconds()));

  pt::time_duration delay(0, 0, 0);
  if (!stored.is_special() && !now.is_special()) {
    const pt::time_duration elapsed = now - stored;
    // A stored time ahead of the clock waits longer than a period, unclamped.
    if (!(kSyncPeriod < elapsed)) delay = kSyncPeriod - elapsed;
  }
  scheduleSync(delay);
}

void ConfigUpdater::stop() {
  MutexLock stopping(mStopMutex);
  std::shared_ptr<boost::thread> thread;
  {
    MutexLock lock(mStateMutex);
    mStopped = true;
    thread = mSyncThread;
  }
  if (!thread || !thread->joinable() || thread->get_id() == boost::this_thread::get_id()) return;
  // A query under way is cancelled rather than waited for. The cancel is
  // repeated while the thread runs, since the sync may not have sent its
  // query yet. Whether the thread ended is not examined: one that is still
  // busy finishes detached and, being stopped, changes nothing.
  const auto deadline = systemClock().monotonic() + kStopTimeout;
  for (;;) {
    mManager->cancelSync();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - systemClock().monotonic());
    if (left.count() <= 0) return;
    if (thread->try_join_for(
            boost::chrono::milliseconds(std::min(left, kCancelInterval).count()))) {
      return;
    }
  }
}

bool ConfigUpdater::isStopped() {
  MutexLock lock(mStateMutex);
  return mStopped;
}

void ConfigUpdater::scheduleSync(const boost::posix_time::time_duration& delay) {
  if (isStopped()) return;
  ENGINE_LOG(info) << "Scheduling new sync to run in: "
                   << boost::posix_time::to_simple_string(delay);
  mFailedAttempts = 0;
  postSyncTask(delay);
}

void ConfigUpdater::retrySync() {
  if (isStopped()) return;
  ENGINE_LOG(warning) << "Belvo sync attempt " << static_cast<int>(mFailedAttempts.load())
                      << " failed, retrying.";
  postSyncTask(kRetryInterval);
}

void ConfigUpdater::postSyncTask(const boost::posix_time::time_duration& delay) {
  Task task = [self = shared_from_this()] { self->startSyncThread(); };
  MutexLock lock(mStateMutex);
  if (mStopped) return;
  // Nothing keeps or cancels the task: a pool that is gone drops it, and then
  // no further sync happens.
  mPostDelayed(std::move(task), delay);
}

void ConfigUpdater::startSyncThread() {
  MutexLock lock(mStateMutex);
  if (mStopped) return;
  // The thread keeps the updater and the manager alive while it runs, and
  // lets go of them when it ends so that a finished thread holds nothing.
  auto thread =
      std::make_shared<boost::thread>([self = shared_from_this(), manager = mManager]() mutable {
        nameCurrentThread("plenkor-config");
        self->sync();
        manager.reset();
        self.reset();
      });
  // An earlier sync that still runs finishes on its own and is never joined.
  if (mSyncThread && mSyncThread->joinable()) mSyncThread->detach();
  mSyncThread = std::move(thread);
}

void ConfigUpdater::sync() {
  ENGINE_LOG(info) << "Running belvo manager sync";
  try {
    mManager->sync(this);
  } catch (const std::exception& e) {
    // Nothing is scheduled: the updater stays idle for the rest of the process.
    ENGINE_LOG(error) << "Belvo sync failed with exception: " << e.what();
  } catch (...) {
    ENGINE_LOG(error) << "Belvo sync failed with unknown exception";
  }
}

void ConfigUpdater::onModified(std::shared_ptr<Configuration> configuration) {
  ENGINE_LOG(info) << "Received a modified belvo configuration";
  if (!configuration) {
    // An update without its text: the settings stay, as for no change.
    ENGINE_LOG(warning) << "The modified belvo configuration carries no text; keeping the settings";
    scheduleSync(kSyncPeriod);
    return;
  }
  bool applied = false;
  {
    MutexLock lock(mStateMutex);
    if (mStopped) return;
    applied = Config::loadFromString(configuration->getText());
  }
  if (applied) {
    scheduleSync(kSyncPeriod);
  } else {
    retrySync();
  }
}

void ConfigUpdater::onUnmodified(std::shared_ptr<Configuration> /*configuration*/) {
  ENGINE_LOG(info) << "Received an unmodified belvo configuration";
  scheduleSync(kSyncPeriod);
}

void ConfigUpdater::onFailure(std::string message) {
  // The query was cancelled by stop: nothing failed and nothing follows.
  if (isStopped()) return;
  ENGINE_LOG(error) << "Failed to fetch belvo config with error msg: " << message;
  const uint8_t attempts = ++mFailedAttempts;
  if (attempts >= kMaxFailedAttempts) {
    ENGINE_LOG(warning) << "Unable to fetch configuration from Belvo after "
                        << static_cast<int>(kMaxFailedAttempts) << " attempts.";
    scheduleSync(kSyncPeriod);
  } else {
    retrySync();
  }
}

void ConfigUpdater::onThrottled(int32_t milliseconds) {
  ENGINE_LOG(warning) << "Request to Belvo throttled - retry in " << milliseconds
                      << " milliseconds...";
  scheduleSync(boost::posix_time::milliseconds(milliseconds < 0 ? 0 : milliseconds));
}

}  // namespace plenkor
