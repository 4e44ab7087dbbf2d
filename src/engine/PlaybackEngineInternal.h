// What the play engine's source files and its job classes share and nothing
// else includes: small helpers.
#pragma once

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/MonotonicClock.h"

#include <plenkor/EngineError.h>

#include <cstdint>
#include <future>
#include <memory>

namespace plenkor {

namespace engine_internal {

inline MonotonicClock::Clock::time_point steadyNow() { return MonotonicClock::Clock::now(); }

inline EngineError engineError(Error::Code code) { return EngineError::fromError(Error(code)); }

// True once every task posted to the pool before the call has run; false
// when the deadline (on MonotonicClock) came first.
inline bool drainPool(Dispatcher::PoolType type, int64_t deadline) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Dispatcher::post(type, [done] { done->set_value(); });
  return finished.wait_until(MonotonicClock::toTimePoint(deadline)) == std::future_status::ready;
}

}  // namespace engine_internal

}  // namespace plenkor
