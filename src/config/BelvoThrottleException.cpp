/*
 * Pairs one fixed message with the wait, which is kept as a number.
 */
#include "config/BelvoThrottleException.h"

namespace plenkor {

BelvoThrottleException::BelvoThrottleException(int32_t retryAfterSeconds)
    : BelvoException("Request has been throttled"), mRetryAfterSeconds(retryAfterSeconds) {}

}  // namespace plenkor
