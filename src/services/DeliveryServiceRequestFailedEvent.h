// The metrics record of a locator request that failed in the network:
// "PlenkorDeliveryServiceRequestFailed" with "flexStr1" the track's scheme and
// "flexStr2" the transport failure kind ("Timeout", ..., "None").
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "metrics/FlexEvent.h"

namespace plenkor {

class DeliveryServiceRequestFailedEvent : public FlexEvent {
 public:
  DeliveryServiceRequestFailedEvent(const TrackURI& trackUri, const Error& error);
};

}  // namespace plenkor
