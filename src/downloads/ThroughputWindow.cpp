// The window of transfer samples behind a download's average rate.
#include "downloads/ThroughputWindow.h"

#include "config/SettingsKeys.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace plenkor {

ThroughputWindow::ThroughputWindow(const Clock& clock) : mClock(clock) {}

void ThroughputWindow::record(std::chrono::steady_clock::time_point time, int64_t durationMs,
                              uint64_t bytes) {
  if (durationMs == 0) return;
  const int64_t windowSeconds = settings::kMetricsTransferSpeedWindowSizeSeconds.get();
  // With a window of 10 s at time 100 s the cutoff is 90 s: a sample from exactly 90 s goes, one
  // from 91 s stays.
  const auto cutoff = mClock.monotonic() - std::chrono::seconds(windowSeconds);
  MutexLock lock(mMutex);
  mSamples.erase(
      std::remove_if(mSamples.begin(), mSamples.end(),
                     [cutoff](const ThroughputSample& sample) { return sample.time <= cutoff; }),
      mSamples.end());
  mSamples.push_back(ThroughputSample{time, durationMs, bytes});
}

// Averaging and clearing share one lock, so a sample recorded meanwhile is counted either now or
// next time. Old samples are not pruned here, only in record().
uint32_t ThroughputWindow::takeAverageRate() {
  MutexLock lock(mMutex);
  const uint32_t rate = averageRate(mSamples);
  mSamples.clear();
  return rate;
}

std::vector<std::chrono::steady_clock::time_point> ThroughputWindow::sampleTimes() const {
  MutexLock lock(mMutex);
  std::vector<std::chrono::steady_clock::time_point> times;
  for (const ThroughputSample& sample : mSamples) times.push_back(sample.time);
  return times;
}

// Durations add up even for pieces that ran at once: two of 1000 bytes in 1000 ms each give 1000
// bytes per second.
uint32_t ThroughputWindow::averageRate(const std::vector<ThroughputSample>& samples) {
  uint64_t bytes = 0;
  int64_t milliseconds = 0;
  for (const ThroughputSample& sample : samples) {
    bytes += sample.bytes;
    milliseconds += sample.durationMs;
  }
  // Samples without measurable time give no rate rather than a division by 0.
  if (milliseconds <= 0) return 0;
  const double rate = static_cast<double>(bytes) * 1000.0 / static_cast<double>(milliseconds);
  constexpr uint32_t kMaximum = std::numeric_limits<uint32_t>::max();
  // Limited before the cast, because converting a double beyond the range of uint32_t is
  // undefined.
  return rate >= static_cast<double>(kMaximum) ? kMaximum : static_cast<uint32_t>(rate);
}

}  // namespace plenkor
