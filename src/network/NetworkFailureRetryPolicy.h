// Retries failed transfers at a fixed interval until a stall times out.
#pragma once

#include "network/RetryPolicy.h"

#include <atomic>
#include <memory>
#include <string>

namespace plenkor {

class Connection;

namespace Http {

// Retries kNetworkRequestFailed (whatever the status) every retry interval, at
// most maximum time / interval times; the first loss of a connection that
// was made is asked again at once, while an outage (no connection made, no
// network) waits the interval from the first retry on. Once the
// network-stall monitor reports its time-out the policy is stopped for good.
class NetworkFailureRetryPolicy : public RetryPolicy {
 public:
  // Published when an attempt completes while its policy retries network failures.
  static const std::string kNetworkRestored;

  // The maximum time of streamed media, from the settings.
  NetworkFailureRetryPolicy();
  // A maximum time of the owner's own (a download's deadline).
  explicit NetworkFailureRetryPolicy(int64_t maxTimeMs);
  ~NetworkFailureRetryPolicy() override;

  bool shouldRetry(const Error& error, uint16_t status) override;
  int64_t retryDelayMs(const HeaderMap& responseHeaders) override;
  bool retriesOnNetworkFailure() override;

  void onNetworkStallTimeout();

  int64_t retryInterval() const { return mRetryInterval; }
  uint32_t maxRetries() const { return mMaxRetries; }
  uint32_t retryCount() const { return mRetryCount; }

 private:
  std::shared_ptr<Connection> mSubscription;
  // Shared with the subscription's handler, which holds it weakly: a
  // notification already queued when the policy goes finds nothing to set.
  std::shared_ptr<std::atomic<bool>> mStopped;
  int64_t mRetryInterval;
  int64_t mMaxTime;
  uint32_t mMaxRetries;
  uint32_t mRetryCount = 0;
  // Whether the failure last retried was an outage, and whether a loss was
  // already asked again at once.
  bool mLastWasOutage = false;
  bool mRetriedAtOnce = false;
};

}  // namespace Http
}  // namespace plenkor
