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
  return error.getCode() == Error::kNetworkRequestFailed && mRetryCount < mMaxRetries;
}

int64_t NetworkFailureRetryPolicy::retryDelayMs(const HeaderMap&) {
  // A connection lost once (closed by the peer, reset on the way) is most
  // often had again at once: the first retry goes out without a wait, and
  // only a loss that lasts waits the interval between the later ones.
  const int64_t delay = mRetryCount == 0 ? 0 : mRetryInterval;
  ++mRetryCount;
  ENGINE_LOG(info) << "NetworkFailueRetryPolicy returning retry time of " << delay
                   << " ms Retry Count: " << mRetryCount;
  return delay;
}

bool NetworkFailureRetryPolicy::retriesOnNetworkFailure() { return true; }

void NetworkFailureRetryPolicy::onNetworkStallTimeout() { mStopped->store(true); }

}  // namespace Http
}  // namespace plenkor
