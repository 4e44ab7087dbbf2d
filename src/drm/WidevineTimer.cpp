#include "drm/WidevineTimer.h"

#include "core/Dispatcher.h"
#include "core/ThreadCheck.h"

#include <exception>

namespace plenkor {

void WidevineTimer::setTimeout(int64_t delayMs, IClient* client, void* context) {
  std::weak_ptr<WidevineTimer> weakSelf = weak_from_this();
  Task task = [weakSelf, client, context] {
    if (std::shared_ptr<WidevineTimer> self = weakSelf.lock()) self->fire(client, context);
  };
  // The id is recorded under the lock the task's firing takes, so an expiry
  // that comes due at once still finds its record.
  MutexLock lock(mMutex);
  int32_t id = -1;
  try {
    id = Dispatcher::postDelayed(Dispatcher::kDRMThread, std::move(task),
                                 boost::posix_time::milliseconds(delayMs));
  } catch (const std::exception&) {
    // No DRM pool was ever made: the timeout cannot fire; recorded as -1.
  }
  mTimers[client].emplace(context, id);
}

void WidevineTimer::cancel(IClient* client) {
  {
    MutexLock lock(mMutex);
    cancelLocked(client);
  }
  waitForDelivery(client);
}

void WidevineTimer::cancelAll() {
  {
    MutexLock lock(mMutex);
    while (!mTimers.empty()) cancelLocked(mTimers.begin()->first);
  }
  waitForDelivery(nullptr);
}

void WidevineTimer::cancelLocked(IClient* client) {
  auto entry = mTimers.find(client);
  if (entry == mTimers.end()) return;
  for (const auto& [context, id] : entry->second) {
    if (id < 0) continue;
    try {
      Dispatcher::cancelDelayed(Dispatcher::kDRMThread, id);
    } catch (const std::exception&) {
    }
  }
  mTimers.erase(entry);
}

void WidevineTimer::waitForDelivery(IClient* client) {
  // On the DRM pool no expiry can be under way but the caller's own.
  if (Dispatcher::isCurrentPool(Dispatcher::kDRMThread)) return;
  MutexLock lock(mMutex);
  // The wait gives mMutex back while it sleeps and holds it again to test.
  while (mDelivering != nullptr && (client == nullptr || mDelivering == client))
    mDelivered.wait(mMutex);
}

void WidevineTimer::fire(IClient* client, void* context) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kDRMThread, "DRM timers must be handled on the DRM Thread");
  {
    MutexLock lock(mMutex);
    auto entry = mTimers.find(client);
    if (entry == mTimers.end()) return;
    entry->second.erase(context);
    if (entry->second.empty()) mTimers.erase(entry);
    mDelivering = client;
  }
  // Cleared also when the client throws, or a waiting cancel would hang.
  struct DeliveryEnd {
    WidevineTimer& timer;
    ~DeliveryEnd() {
      {
        MutexLock lock(timer.mMutex);
        timer.mDelivering = nullptr;
      }
      timer.mDelivered.notify_all();
    }
  } deliveryEnd{*this};
  client->onTimerExpired(context);
}

}  // namespace plenkor
