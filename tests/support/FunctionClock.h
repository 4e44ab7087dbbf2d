// A clock whose time a test keeps in counters of its own: monotonic and UTC
// wall milliseconds, each read through a function of the test's (an empty
// one follows the machine's clock). For a test that sets its time outright,
// or moves it on with every read.
#pragma once

#include "core/Clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace plenkor {
namespace test {

class FunctionClock final : public Clock {
 public:
  using Reading = std::function<int64_t()>;

  explicit FunctionClock(Reading monotonicMs, Reading wallMs = Reading())
      : mMonotonicMs(std::move(monotonicMs)), mWallMs(std::move(wallMs)) {}

  TimePoint monotonic() const override {
    return mMonotonicMs ? TimePoint(std::chrono::milliseconds(mMonotonicMs()))
                        : systemClock().monotonic();
  }
  int64_t wallMicros() const override {
    return mWallMs ? mWallMs() * 1000 : systemClock().wallMicros();
  }

 private:
  Reading mMonotonicMs;
  Reading mWallMs;
};

}  // namespace test
}  // namespace plenkor
