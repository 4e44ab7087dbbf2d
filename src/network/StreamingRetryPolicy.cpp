/*
 * Routes each failed attempt to one of two inner policies and puts a shared time limit over both.
 * shouldRetry picks the inner policy and starts the clock at the first retry it grants;
 * retryDelayMs then relies on that choice and that start time, so it has to come after a true
 * answer.
 */
#include "network/StreamingRetryPolicy.h"

#include "config/SettingsKeys.h"
#include "core/Log.h"
#include "network/TimeFunctions.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

namespace plenkor {
namespace Http {

// With a deadline of the owner's own (a download's), that deadline alone
// bounds the retries of network failures: the network-failure policy's own
// budget comes from the streaming key, which must not decide them.
StreamingRetryPolicy::StreamingRetryPolicy(int64_t maxTimeMs)
    : mBackoff(std::make_unique<ExponentialRetryPolicy>()),
      mNetworkFailure(maxTimeMs != 0 ? std::make_unique<NetworkFailureRetryPolicy>(
                                           std::numeric_limits<int64_t>::max())
                                     : std::make_unique<NetworkFailureRetryPolicy>()),
      mMaxTime(maxTimeMs != 0
                   ? maxTimeMs
                   : settings::kNetworkRetryPolicyStreamingMaxTimeMSOfStreamingRetry.get()) {}

StreamingRetryPolicy::StreamingRetryPolicy(OwnDeadline deadline)
    : StreamingRetryPolicy(deadline.ms) {
  // The delegated constructor reads 0 as "use the setting", so the zero is put back here;
  // shouldRetry then refuses everything.
  if (deadline.ms <= 0) mMaxTime = 0;
}

StreamingRetryPolicy::~StreamingRetryPolicy() = default;

bool StreamingRetryPolicy::shouldRetry(const Error& error, uint16_t status) {
  ENGINE_LOG(debug) << "Should retry request on " << error << " http status: " << status;
  const bool retryableStatus = isRetryableStatus(status);
  // Leaves before mChosen changes, so after a success retriesOnNetworkFailure still answers for
  // the failure that was being retried.
  if (!retryableStatus && error.getCode() == Error::kNoError) return false;
  if (retryableStatus) {
    mChosen = mBackoff.get();
  } else {
    mChosen = mNetworkFailure.get();
  }
  // Asked before the clock is touched: a refusal here does not start the time limit.
  if (!mChosen->shouldRetry(error, status)) return false;
  if (mMaxTime <= 0) return false;
  const int64_t now = currentTimeMillis();
  // Zero marks a clock not yet started. Once set it stays, even when later failures switch to the
  // other inner policy.
  if (mFirstRetryTime == 0) {
    mFirstRetryTime = now;
    return true;
  }
  const int64_t waited = now - mFirstRetryTime;
  if (waited > mMaxTime) {
    ENGINE_LOG(warning) << "Max retry time exceeded waited " << waited << " ms, max_wait_time "
                        << mMaxTime;
    return false;
  }
  return true;
}

int64_t StreamingRetryPolicy::retryDelayMs(const HeaderMap& responseHeaders) {
  if (!mChosen) return 0;
  // Saturates instead of overflowing for a huge configured maximum time.
  const int64_t deadline =
      mMaxTime > INT64_MAX - mFirstRetryTime ? INT64_MAX : mFirstRetryTime + mMaxTime;
  const int64_t timeLeft = deadline - currentTimeMillis();
  // With a first retry at 1000, a limit of 5000 and the time now 5200, a delay of 2000 is cut to
  // 800. Past the deadline the result is negative, which tells the caller not to repeat.
  return std::min(mChosen->retryDelayMs(responseHeaders), timeLeft);
}

int64_t StreamingRetryPolicy::defaultAttemptDeadlineMs() const {
  return settings::kNetworkSegmentDeadlineMS.get();
}

bool StreamingRetryPolicy::retriesOnNetworkFailure() {
  return mChosen ? mChosen->retriesOnNetworkFailure() : false;
}

std::unique_ptr<StreamingRetryPolicy> makeSmallAnswerStreamingRetryPolicy() {
  auto policy = std::make_unique<StreamingRetryPolicy>(0);
  policy->setAttemptDeadlineMs(settings::kNetworkRequestDeadlineMS.get());
  return policy;
}

std::unique_ptr<StreamingRetryPolicy> makeWholeMediaStreamingRetryPolicy() {
  auto policy = std::make_unique<StreamingRetryPolicy>(0);
  policy->setGivesUpOnHopelessPace(true);
  policy->setGivesUpOnTrickle(true);
  return policy;
}

}  // namespace Http
}  // namespace plenkor
