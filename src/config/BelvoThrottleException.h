// The remote-configuration service asked the client to come back later.
#pragma once

#include "config/BelvoException.h"

#include <cstdint>

namespace plenkor {

class BelvoThrottleException : public BelvoException {
 public:
  // The service's wait, in seconds, as it gave it.
  explicit BelvoThrottleException(int32_t retryAfterSeconds);

  int32_t getRetryAfter() const { return mRetryAfterSeconds; }

 private:
  int32_t mRetryAfterSeconds;
};

}  // namespace plenkor
