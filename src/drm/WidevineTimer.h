// The module's timer: one-shot timeouts that fire on the DRM pool as delayed
// tasks. The tasks hold the timer weakly, so a timer that is gone lets its
// pending timeouts pass without effect; make it with std::make_shared.
#pragma once

#include "platform/drm/Cdm.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace plenkor {

class WidevineTimer : public cdm::ITimer, public std::enable_shared_from_this<WidevineTimer> {
 public:
  void setTimeout(int64_t delayMs, IClient* client, void* context) override;
  // Once it returns, the client is not called again: a call already under
  // way on the DRM pool is waited for (unless cancel runs on that pool).
  void cancel(IClient* client) override;
  void cancelAll();

 private:
  void fire(IClient* client, void* context);
  // Under mMutex.
  void cancelLocked(IClient* client);
  // Takes mMutex once; waits until no expiry of the client (any client when
  // null) is being delivered on another thread.
  void waitForDelivery(IClient* client);

  std::map<IClient*, std::multimap<void*, int32_t>> mTimers;
  std::recursive_mutex mMutex;
  std::condition_variable_any mDelivered;
  IClient* mDelivering = nullptr;
};

}  // namespace plenkor
