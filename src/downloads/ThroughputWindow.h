// The measured pieces of the running transfers within the configured window,
// for the average download rate a download's end reports. Any thread; its own
// lock, held only inside each call.
#pragma once

#include "core/Clock.h"
#include "core/Mutex.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace plenkor {

// One measured piece of a transfer.
struct ThroughputSample {
  std::chrono::steady_clock::time_point time;
  int64_t durationMs = 0;
  uint64_t bytes = 0;
};

class ThroughputWindow {
 public:
  // The window ends at `clock`'s monotonic time; the clock must outlive this.
  explicit ThroughputWindow(const Clock& clock);

  // Adds a measured piece after pruning the samples as old as the window or
  // older; a piece of 0 ms is ignored.
  void record(std::chrono::steady_clock::time_point time, int64_t durationMs, uint64_t bytes);
  // The average rate of the samples, which are dropped: the next download
  // end measures from here.
  uint32_t takeAverageRate();
  // The times of the samples in the window, in order.
  std::vector<std::chrono::steady_clock::time_point> sampleTimes() const;

  // Bytes per second over the samples: 0 without samples or time, at most
  // UINT32_MAX.
  static uint32_t averageRate(const std::vector<ThroughputSample>& samples);

 private:
  const Clock& mClock;
  mutable Mutex mMutex;
  std::vector<ThroughputSample> mSamples PLENKOR_GUARDED_BY(mMutex);
};

}  // namespace plenkor
