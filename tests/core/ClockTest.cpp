#include "core/Clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace plenkor {
namespace {

int64_t machineWallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Clock, SystemWallClockFollowsTheMachine) {
  const int64_t before = machineWallMillis();
  const int64_t now = systemClock().wallMillis();
  const int64_t after = machineWallMillis();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_GE(systemClock().wallSeconds(), before / 1000);
  EXPECT_LE(systemClock().wallSeconds(), machineWallMillis() / 1000);
}

// The monotonic reading shares the steady clock's timeline, so a deadline
// taken from it holds for a timed wait on the standard primitives.
TEST(Clock, SystemMonotonicClockIsTheSteadyTimeline) {
  const auto before = std::chrono::steady_clock::now();
  const Clock::TimePoint now = systemClock().monotonic();
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  const int64_t nanos = systemClock().monotonicNanos();
  EXPECT_GE(nanos,
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  EXPECT_GE(systemClock().monotonicMillis(), nanos / 1000000);
}

}  // namespace
}  // namespace plenkor
