// The policy of a request that must not be repeated.
#pragma once

#include "network/RetryPolicy.h"

namespace plenkor {
namespace Http {

class NoRetryPolicy : public RetryPolicy {
 public:
  bool shouldRetry(const Error& error, uint16_t status) override;
  int64_t retryDelayMs(const HeaderMap& responseHeaders) override;
};

}  // namespace Http
}  // namespace plenkor
