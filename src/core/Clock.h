// The engine's one source of time: a monotonic clock for spans, waits and
// deadlines, and the UTC wall clock for what is told in dates. Whatever reads
// the time is handed a Clock by whoever builds it, so a test can move time by
// hand instead of waiting on the machine.
#pragma once

#include <chrono>
#include <cstdint>

namespace plenkor {

// Any thread: an implementation answers from any thread at once.
class Clock {
 public:
  // Monotonic time points share the steady clock's type, so that timed waits
  // on the standard primitives agree with monotonic().
  using Steady = std::chrono::steady_clock;
  using TimePoint = Steady::time_point;

  virtual ~Clock() = default;

  // Never jumps with the wall clock.
  virtual TimePoint monotonic() const = 0;
  // The UTC wall clock in whole microseconds since 1970-01-01 00:00:00.
  virtual int64_t wallMicros() const = 0;

  int64_t monotonicNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic().time_since_epoch())
        .count();
  }
  int64_t monotonicMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(monotonic().time_since_epoch())
        .count();
  }
  int64_t wallMillis() const { return wallMicros() / 1000; }
  int64_t wallSeconds() const { return wallMicros() / 1000000; }
};

// The machine's clock, the only reader of the standard clocks. It lives as
// long as the process, so a reference to it never dangles.
const Clock& systemClock();

}  // namespace plenkor
