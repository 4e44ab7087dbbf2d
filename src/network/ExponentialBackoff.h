// Randomised exponential back-off with a cap and a retry budget.
#pragma once

#include <cstdint>
#include <random>

namespace plenkor {

class ExponentialBackoff {
 public:
  ExponentialBackoff(int64_t baseIntervalMs, int64_t maxTimeMs, uint8_t maxRetries);

  bool canRetry() const;
  // Counts one retry n and draws a delay uniformly from
  // [0, min((2^n - 1) * base, maximum time)).
  int64_t nextDelayMs();

  uint8_t retryCount() const { return mRetryCount; }
  uint8_t maxRetries() const { return mMaxRetries; }
  double maxTime() const { return mMaxTime; }
  int64_t baseInterval() const { return mBaseInterval; }

 private:
  uint8_t mRetryCount = 0;
  uint8_t mMaxRetries;
  double mMaxTime;
  int64_t mBaseInterval;
  std::mt19937 mGenerator;
};

}  // namespace plenkor
