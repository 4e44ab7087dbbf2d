/*
 * Spaces retries by a random share of a ceiling that grows with each delay drawn, up to a maximum.
 * Asking canRetry uses up no attempt; nextDelayMs does.
 */
#include "network/ExponentialBackoff.h"

#include "core/Clock.h"

#include <cmath>
#include <ctime>

namespace plenkor {

ExponentialBackoff::ExponentialBackoff(int64_t baseIntervalMs, int64_t maxTimeMs,
                                       uint8_t maxRetries)
    : mMaxRetries(maxRetries),
      mMaxTime(static_cast<double>(maxTimeMs)),
      mBaseInterval(baseIntervalMs),
      mGenerator(static_cast<uint32_t>(systemClock().wallSeconds())) {}

bool ExponentialBackoff::canRetry() const { return mRetryCount < mMaxRetries; }

int64_t ExponentialBackoff::nextDelayMs() {
  ++mRetryCount;
  // With a base of 1000 ms the ceilings run 1000, 3000, 7000 until the cap.
  const double raw = (std::pow(2.0, mRetryCount) - 1.0) * static_cast<double>(mBaseInterval);
  const double capped = raw > mMaxTime ? mMaxTime : raw;
  const double factor = static_cast<double>(mGenerator()) / 4294967296.0;
  return static_cast<int64_t>(capped * factor);
}

}  // namespace plenkor
