/*
 * Decides whether a failed request is tried again and how long to wait first. shouldRetry only
 * asks and changes no count; the counting happens in retryDelayMs, so that is to be called once
 * for each retry really made. A Retry-After answer bypasses the back-off and draws on its own
 * allowance, leaving the retry count of mBackoff untouched.
 */
#include "network/ExponentialRetryPolicy.h"

#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "network/HttpFunctions.h"

#include <cstdint>

namespace plenkor {
namespace Http {

namespace {

// Whole milliseconds, truncated; a value beyond the int64 range (or not a
// number) is held at the range's edge instead of overflowing the conversion.
int64_t truncateMillis(double value) {
  // The negated test also catches NaN, which fails every ordered comparison and so ends at
  // INT64_MIN.
  if (!(value > -9.2e18)) return value > 0 ? INT64_MAX : INT64_MIN;
  if (value >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(value);
}

}  // namespace

ExponentialRetryPolicy::ExponentialRetryPolicy()
    : ExponentialRetryPolicy(
          settings::kNetworkRetryPolicyStreamingRetryIntervalMS.get(),
          truncateMillis(settings::kNetworkRetryPolicyStreamingMaxTimeMSOfExponentialRetry.get()),
          settings::kNetworkRetryPolicyStreamingMaxRetries.get()) {}

ExponentialRetryPolicy::ExponentialRetryPolicy(int64_t baseIntervalMs, int64_t maxTimeMs,
                                               uint8_t maxRetries)
    : mBackoff(baseIntervalMs, maxTimeMs, maxRetries),
      mMaxRetryAfterWaits(settings::kNetworkRetryPolicyMaxRetryAfterWaits.get()) {}

bool ExponentialRetryPolicy::shouldRetry(const Error& error, uint16_t status) {
  return mBackoff.canRetry() && !isNonRetryableError(error) && isRetryableStatus(status);
}

int64_t ExponentialRetryPolicy::retryDelayMs(const HeaderMap& responseHeaders) {
  if (boost::optional<int64_t> retryAfter = retryAfterMs(responseHeaders, clock())) {
    // Checked before the count, so a wait refused for its length uses up none of the allowance.
    if (static_cast<double>(*retryAfter) > mBackoff.maxTime()) return -1;
    if (*retryAfter >= 0 && mRetryAfterWaits >= mMaxRetryAfterWaits) {
      ENGINE_LOG(warning) << "Giving up after " << mRetryAfterWaits
                          << " waits asked for by Retry-After";
      return -1;
    }
    // A negative value is passed on uncounted; HttpResponseHandlerAdapter completes the request on
    // one instead of retrying.
    if (*retryAfter >= 0) ++mRetryAfterWaits;
    return *retryAfter;
  }
  return mBackoff.nextDelayMs();
}

}  // namespace Http
}  // namespace plenkor
