// The recent transfer speed of streamed audio, for the metrics aggregator's
// records: the fragment loads completed within the settings' window, and
// their bytes over their time. Used on the application-callback pool only.
#pragma once

#include "core/MonotonicClock.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace plenkor {

class MetricsAggregatorTransferSpeed {
 public:
  using SteadyTime = MonotonicClock::Clock::time_point;

  // A load that took no time says nothing about speed and is left out.
  void add(SteadyTime completionTime, int64_t durationMs, uint64_t bytes);
  void clear() { mSamples.clear(); }
  // Bytes per second over the samples kept; none without a sample.
  std::optional<int32_t> speed() const;

 private:
  struct Sample {
    SteadyTime completionTime;
    int64_t durationMs;
    uint64_t bytes;
  };

  bool isInWindow(const Sample& sample) const;

  std::vector<Sample> mSamples;
};

}  // namespace plenkor
