#include "network/NetworkFailureRetryPolicy.h"

#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Log.h"
#include "network/HttpFunctions.h"
#include "network/NetworkRestoredEvent.h"
#include "network/NetworkStallEvents.h"

#include <algorithm>
#include <limits>

namespace plenkor {
namespace Http {

namespace {

int64_t readRetryInterval() {
  const auto& setting = settings::kNetworkRetryPolicyFailureRetryIntervalMS;
  const int64_t interval = setting.get();
  if (interval > 0) return interval;
  // The retry budget is the maximum time divided by the interval.
  ENGINE_LOG(warning) << "Ignoring network failure retry interval of " << interval << " ms, using "
                      << setting.defaultValue << " ms";
  return setting.defaultValue;
}

// A network out of reach: no connection could be made (refused, no route)
// or there is no network at all. It is not back a moment later, so another
// attempt at once only fails again. A connection that was made and then
// lost (closed after the headers, reset on the way, gone silent) is not an
// outage: the peer was reached just now.
bool isOutage(const Error& error) {
  switch (error.getNetworkError()) {
    case Error::NetworkError::kConnectFailed:
    case Error::NetworkError::kNoInternet:
    case Error::NetworkError::kDataDisabled:
      return true;
    default:
      return false;
  }
}

}  // namespace

const std::string NetworkFailureRetryPolicy::kNetworkRestored = NetworkRestoredEvent::kName;

NetworkFailureRetryPolicy::NetworkFailureRetryPolicy()
    : NetworkFailureRetryPolicy(
          settings::kNetworkRetryPolicyStreamingMaxTimeMSOfNetworkFailureRetry.get()) {}

NetworkFailureRetryPolicy::NetworkFailureRetryPolicy(int64_t maxTimeMs)
    : mStopped(std::make_shared<std::atomic<bool>>(false)),
      mRetryInterval(readRetryInterval()),
      mMaxTime(maxTimeMs),
      // A negative maximum time allows no retries rather than wrapping around.
      mMaxRetries(static_cast<uint32_t>(std::clamp<int64_t>(
          mMaxTime / mRetryInterval, 0, std::numeric_limits<uint32_t>::max()))) {
  std::weak_ptr<std::atomic<bool>> stopped = mStopped;
  mSubscription = Broker::subscribe(
      NetworkStallTimeoutEvent::kName,
      [stopped](const AnyArgs&) {
        if (auto flag = stopped.lock()) flag->store(true);
      },
      Dispatcher::kMainThread);
}

NetworkFailureRetryPolicy::~NetworkFailureRetryPolicy() = default;

bool NetworkFailureRetryPolicy::shouldRetry(const Error& error, uint16_t) {
  if (mStopped->load() || isNonRetryableError(error)) return false;
  if (error.getCode() != Error::kNetworkRequestFailed || mRetryCount >= mMaxRetries) return false;
  mLastWasOutage = isOutage(error);
  return true;
}

int64_t NetworkFailureRetryPolicy::retryDelayMs(const HeaderMap&) {
  // A connection lost once (closed by the peer, reset on the way) is most
  // often had again at once: the first such loss of a request is asked
  // again without a wait, as the peer was reached just now, and only a loss
  // that lasts waits the interval between the later attempts. An outage
  // waits the interval from the first retry on.
  const bool atOnce = !mLastWasOutage && !mRetriedAtOnce;
  if (atOnce) mRetriedAtOnce = true;
  const int64_t delay = atOnce ? 0 : mRetryInterval;
  ++mRetryCount;
  ENGINE_LOG(info) << "NetworkFailueRetryPolicy returning retry time of " << delay
                   << " ms Retry Count: " << mRetryCount;
  return delay;
}

bool NetworkFailureRetryPolicy::retriesOnNetworkFailure() { return true; }

void NetworkFailureRetryPolicy::onNetworkStallTimeout() { mStopped->store(true); }

}  // namespace Http
}  // namespace plenkor
