// The metrics record of a successful CDN transfer.
#pragma once

#include "core/URI.h"
#include "metrics/FlexEvent.h"
#include "network/Response.h"

#include <cstdint>
#include <string>

namespace plenkor {

// Bytes per second, with a fraction. A zero duration gives 0 and logs an
// error instead of dividing by zero.
double computeTransferSpeed(int64_t durationMs, uint64_t bytes);

// "Plenkor{Brivo|Vexl}CDNTransfer": "flexStr1" the URI's scheme, "flexStr2"
// the request kind for the live kinds and the CDN type text for the others,
// "flexStr3" the network source; "flexNum1" the response's duration,
// "flexNum2" its byte count, "flexNum3" the transfer speed.
class CDNTransferEvent : public FlexEvent {
 public:
  CDNTransferEvent(const URI& uri, const std::string& requestKind, const Http::Response& response,
                   const std::string& cdnType);
};

}  // namespace plenkor
