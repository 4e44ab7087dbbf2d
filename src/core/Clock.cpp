/*
 * Answers from the standard steady and system clocks through one stateless object, built on the
 * first systemClock call, which C++ makes thread-safe.
 */
#include "core/Clock.h"

namespace plenkor {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint monotonic() const override { return Steady::now(); }
  int64_t wallMicros() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace plenkor
