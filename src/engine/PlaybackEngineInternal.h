// What the play engine's source files and its job classes share and nothing
// else includes: small helpers.
#pragma once

#include "core/Dispatcher.h"
#include "core/DispatcherPool.h"
#include "core/Error.h"
#include "core/MonotonicClock.h"

#include <plenkor/EngineError.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

namespace plenkor {

namespace engine_internal {

inline MonotonicClock::Clock::time_point steadyNow() { return systemClock().monotonic(); }

inline EngineError engineError(Error::Code code) { return EngineError::fromError(Error(code)); }

// The pool, or null when there is none (or no Dispatcher).
inline std::shared_ptr<Dispatcher::Pool> poolOf(Dispatcher::PoolType type) {
  try {
    return Dispatcher::getPool(type);
  } catch (const Dispatcher::InvalidThreadException&) {
    return nullptr;
  }
}

// How long a task of an engine pool may run without returning before a
// shutdown stops waiting for it: far longer than any of the engine's own
// tasks takes on a loaded machine, so that only a task that blocks (a host
// listener that never returns, a stuck read) is given up on.
constexpr int64_t kStuckTaskNanos = 2LL * 1000 * 1000 * 1000;

// True once every task posted to the pool before the call has run; false
// when the pool's worker is stuck (its running task has not returned for
// kStuckTaskNanos, or the pool has stopped), or at the deadline (on
// MonotonicClock), which only bounds a worker that never stops taking long.
inline bool drainPool(Dispatcher::PoolType type, int64_t deadline) {
  const std::shared_ptr<Dispatcher::Pool> pool = poolOf(type);
  if (!pool) return false;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  pool->post([done] { done->set_value(); });
  for (;;) {
    if (finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    int64_t recheckAt = 0;
    if (pool->workerStuck(kStuckTaskNanos, recheckAt)) return false;
    const int64_t until = std::min(recheckAt, deadline);
    if (finished.wait_until(MonotonicClock::toTimePoint(until)) == std::future_status::ready) {
      return true;
    }
    if (MonotonicClock::now() >= deadline) return false;
  }
}

}  // namespace engine_internal

}  // namespace plenkor
