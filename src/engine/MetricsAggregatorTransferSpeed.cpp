// The transfer speed over the fragment loads of the recent window.
#include "engine/MetricsAggregatorTransferSpeed.h"

#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/ThreadCheck.h"
#include "engine/MetricsAggregatorInternal.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace plenkor {

void MetricsAggregatorTransferSpeed::add(SteadyTime completionTime, int64_t durationMs,
                                         uint64_t bytes) {
  // A sample without a positive duration says nothing about speed and would
  // make the average divide by zero or turn negative.
  if (durationMs <= 0) return;
  mSamples.erase(std::remove_if(mSamples.begin(), mSamples.end(),
                                [this](const Sample& sample) { return !isInWindow(sample); }),
                 mSamples.end());
  mSamples.push_back({completionTime, durationMs, bytes});
}

std::optional<int32_t> MetricsAggregatorTransferSpeed::speed() const {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, metrics_aggregator::kThreadMessage);
  if (mSamples.empty()) return std::nullopt;
  double bytes = 0.0;
  double milliseconds = 0.0;
  for (const Sample& sample : mSamples) {
    bytes += static_cast<double>(sample.bytes);
    milliseconds += static_cast<double>(sample.durationMs);
  }
  const double speed = bytes * 1000.0 / milliseconds;
  // The record carries a signed 32-bit value; a faster link than it can hold
  // is reported at its limit rather than wrapped.
  constexpr double kLimit = static_cast<double>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(std::min(speed, kLimit));
}

bool MetricsAggregatorTransferSpeed::isInWindow(const Sample& sample) const {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, metrics_aggregator::kThreadMessage);
  const int32_t windowSeconds = settings::kMetricsTransferSpeedWindowSizeSeconds.get();
  return sample.completionTime > systemClock().monotonic() - std::chrono::seconds(windowSeconds);
}

}  // namespace plenkor
