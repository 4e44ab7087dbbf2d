// A clock a test moves by hand. Until told otherwise it follows the
// machine's clock; a test may hold the monotonic time still, step it, or
// fix the wall clock at a value of its own.
#pragma once

#include "core/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace plenkor {
namespace test {

class TestClock final : public Clock {
 public:
  TimePoint monotonic() const override {
    const std::chrono::nanoseconds offset(mFrozen.load() ? mFrozenNanos.load()
                                                         : systemClock().monotonicNanos() +
                                                               mOffsetNanos.load());
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(offset));
  }
  int64_t wallMicros() const override {
    return mWallFixed.load() ? mWallMillis.load() * 1000 : systemClock().wallMicros();
  }

  // Monotonic time stands at its present reading until follow().
  void freeze() {
    mFrozenNanos.store(monotonicNanos());
    mFrozen.store(true);
  }
  // Monotonic time runs on with the machine's again, from where it stood.
  void follow() {
    if (!mFrozen.load()) return;
    mOffsetNanos.store(mFrozenNanos.load() - systemClock().monotonicNanos());
    mFrozen.store(false);
  }
  // Moves monotonic time on, frozen or not.
  void advance(std::chrono::nanoseconds step) {
    if (mFrozen.load()) {
      mFrozenNanos.fetch_add(step.count());
    } else {
      mOffsetNanos.fetch_add(step.count());
    }
  }

  // The wall clock reads `millis` until the next call; releaseWall() lets it
  // follow the machine's again.
  void setWallMillis(int64_t millis) {
    mWallMillis.store(millis);
    mWallFixed.store(true);
  }
  void releaseWall() { mWallFixed.store(false); }

 private:
  std::atomic<bool> mFrozen{false};
  std::atomic<int64_t> mFrozenNanos{0};
  std::atomic<int64_t> mOffsetNanos{0};
  std::atomic<bool> mWallFixed{false};
  std::atomic<int64_t> mWallMillis{0};
};

}  // namespace test
}  // namespace plenkor
