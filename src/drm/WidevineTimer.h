// The module's timer: one-shot timeouts that fire on the DRM pool as delayed
// tasks. The tasks hold the timer weakly, so a timer that is gone lets its
// pending timeouts pass without effect; make it with std::make_shared.
#pragma once

#include "core/Mutex.h"
#include "platform/drm/Cdm.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>

namespace plenkor {

class WidevineTimer : public cdm::ITimer, public std::enable_shared_from_this<WidevineTimer> {
 public:
  void setTimeout(int64_t delayMs, IClient* client, void* context) override;
  // Once it returns, the client is not called again: a call already under
  // way on the DRM pool is waited for (unless cancel runs on that pool).
  void cancel(IClient* client) override;
  void cancelAll();

 private:
  void fire(IClient* client, void* context) PLENKOR_EXCLUDES(mMutex);
  void cancelLocked(IClient* client) PLENKOR_REQUIRES(mMutex);
  // Takes mMutex once; waits until no expiry of the client (any client when
  // null) is being delivered on another thread.
  void waitForDelivery(IClient* client) PLENKOR_EXCLUDES(mMutex);

  // The client's expiry is delivered with the lock released, so that it may
  // set or cancel timeouts.
  Mutex mMutex;
  std::map<IClient*, std::multimap<void*, int32_t>> mTimers PLENKOR_GUARDED_BY(mMutex);
  std::condition_variable_any mDelivered;
  IClient* mDelivering PLENKOR_GUARDED_BY(mMutex) = nullptr;
};

}  // namespace plenkor
