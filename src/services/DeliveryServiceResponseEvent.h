// The metrics record of one locator answer that came back: its status class
// in the name, "flexStr1" the track's scheme, "flexStr2" the HTTP status,
// "flexStr3" the operation, "flexNum1" the duration in ms.
#pragma once

#include "core/TrackURI.h"
#include "metrics/FlexEvent.h"
#include "network/Response.h"

#include <string>

namespace plenkor {

// "PlenkorDeliveryServiceResponse200" for exactly 200, "...5xx" from 500 up,
// "...4xx" for every other status, 0 and the other 2xx and 3xx included.
std::string responseEventName(const Http::Response& info);

class DeliveryServiceResponseEvent : public FlexEvent {
 public:
  DeliveryServiceResponseEvent(const TrackURI& trackUri, const std::string& apiName,
                               const Http::Response& info);
};

}  // namespace plenkor
