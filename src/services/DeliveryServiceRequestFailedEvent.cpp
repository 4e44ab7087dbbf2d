/*
 * Does its work in the constructor: the base gets a fixed event name, then two string fields are
 * set.
 */
#include "services/DeliveryServiceRequestFailedEvent.h"

namespace plenkor {

DeliveryServiceRequestFailedEvent::DeliveryServiceRequestFailedEvent(const TrackURI& trackUri,
                                                                     const Error& error)
    : FlexEvent("PlenkorDeliveryServiceRequestFailed") {
  setFlexStr1(trackUri.getScheme());
  setFlexStr2(error.getNetworkErrorName());
}

}  // namespace plenkor
