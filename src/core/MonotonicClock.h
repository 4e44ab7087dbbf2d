// The engine's monotonic clock: nanoseconds that never jump with the wall clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace plenkor {

class MonotonicClock {
 public:
  // The clock that timed waits must use so that they agree with now().
  using Clock = std::chrono::steady_clock;

  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
  }

  static Clock::time_point toTimePoint(int64_t nanos) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos)));
  }
};

}  // namespace plenkor
