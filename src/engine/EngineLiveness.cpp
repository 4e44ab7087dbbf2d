// The engine's liveness token: the lifetime lock its tasks run under,
// released before the host calls they made are made.
#include "engine/EngineLiveness.h"

#include "core/HostCallDeferral.h"
#include "core/Mutex.h"

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace plenkor {

struct EngineLiveness::State {
  // Shared while a handler or task uses the engine, exclusive while the
  // destructor ends it; never held while the host is called.
  SharedMutex mutex;
  bool alive PLENKOR_GUARDED_BY(mutex) = true;
};

EngineLiveness::EngineLiveness() : mState(std::make_shared<State>()) {}

void EngineLiveness::run(const std::function<void()>& fn) const {
  // The host is called after the lock is released: a slow listener then
  // holds up only its own pool, and a host that drops its last Player from
  // a listener does not wait for a lock its own thread holds.
  std::vector<std::function<void()>> hostCalls;
  {
    SharedMutexReadLock lock(mState->mutex);
    if (!mState->alive) return;
    HostCallDeferral deferral(hostCalls);
    fn();
  }
  for (const std::function<void()>& call : hostCalls) call();
}

void EngineLiveness::post(Dispatcher::PoolType pool, std::function<void()> fn) const {
  Dispatcher::post(pool, [liveness = *this, fn = std::move(fn)] { liveness.run(fn); });
}

void EngineLiveness::end() {
  SharedMutexLock lock(mState->mutex);
  mState->alive = false;
}

}  // namespace plenkor
