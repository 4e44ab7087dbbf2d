// The retry policy of every request a live track makes while it recovers
// from a failed fragment: exponential back-off from the live retry settings,
// and a 404 counts as retryable, since a live fragment that is not published
// yet will be soon.
#pragma once

#include "network/ExponentialRetryPolicy.h"

#include <cstdint>

namespace plenkor {

class RetryPolicyAfterInitialFailure : public Http::ExponentialRetryPolicy {
 public:
  RetryPolicyAfterInitialFailure();
  ~RetryPolicyAfterInitialFailure() override;

  bool isRetryableStatus(uint16_t status) override;
};

}  // namespace plenkor
