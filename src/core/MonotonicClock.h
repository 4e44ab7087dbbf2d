// The engine's monotonic clock: nanoseconds that never jump with the wall clock.
#pragma once

#include "core/Clock.h"

#include <chrono>
#include <cstdint>

namespace plenkor {

class MonotonicClock {
 public:
  // The clock that timed waits must use so that they agree with now().
  using Clock = std::chrono::steady_clock;

  // The machine's clock, read through the engine's one clock.
  static int64_t now() { return systemClock().monotonicNanos(); }

  static Clock::time_point toTimePoint(int64_t nanos) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos)));
  }
};

}  // namespace plenkor
