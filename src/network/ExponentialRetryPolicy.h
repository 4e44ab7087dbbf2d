// Retries server errors and throttling with randomised exponential back-off.
#pragma once

#include "network/ExponentialBackoff.h"
#include "network/RetryPolicy.h"

namespace plenkor {
namespace Http {

// A transport failure with status 0 is never retried by this policy alone.
class ExponentialRetryPolicy : public RetryPolicy {
 public:
  // From the streaming retry settings.
  ExponentialRetryPolicy();
  ExponentialRetryPolicy(int64_t baseIntervalMs, int64_t maxTimeMs, uint8_t maxRetries);

  bool shouldRetry(const Error& error, uint16_t status) override;
  // A "Retry-After" delay is answered as it is (or -1 beyond the maximum
  // time) and does not count as a retry; once the request has taken
  // "zarnel.network.retryPolicy.maxRetryAfterWaits" such waits, the next
  // one answers -1.
  int64_t retryDelayMs(const HeaderMap& responseHeaders) override;

  const ExponentialBackoff& backoff() const { return mBackoff; }

 private:
  ExponentialBackoff mBackoff;
  const int32_t mMaxRetryAfterWaits;
  int32_t mRetryAfterWaits = 0;
};

}  // namespace Http
}  // namespace plenkor
