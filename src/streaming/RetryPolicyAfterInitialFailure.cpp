/*
 * Takes the live retry settings once, as a policy is made, so a later change of them reaches only
 * policies made afterwards.
 */
#include "streaming/RetryPolicyAfterInitialFailure.h"

#include "config/Config.h"
#include "config/SettingsKeys.h"

namespace plenkor {

namespace {

constexpr uint16_t kNotFound = 404;

// Until Config is initialized the setting's default stands in for its configured value.
uint8_t liveMaxRetries() {
  const auto& setting = settings::kNetworkRetryPolicyLiveMaxRetries;
  if (!Config::isInitialized()) return setting.defaultValue;
  return setting.get();
}

}  // namespace

RetryPolicyAfterInitialFailure::RetryPolicyAfterInitialFailure()
    : Http::ExponentialRetryPolicy(settings::kNetworkRetryPolicyLiveRetryIntervalMS.get(),
                                   settings::kNetworkRetryPolicyLiveMaxTimeMS.get(),
                                   liveMaxRetries()) {}

RetryPolicyAfterInitialFailure::~RetryPolicyAfterInitialFailure() = default;

// Widens the base class's answer: whatever it accepts stays retryable, and 404 joins it.
bool RetryPolicyAfterInitialFailure::isRetryableStatus(uint16_t status) {
  return Http::RetryPolicy::isRetryableStatus(status) || status == kNotFound;
}

}  // namespace plenkor
