/*
 * Names a metrics event by the response's status, which must happen first because the base is
 * constructed with the name, then fills the fields.
 */
#include "services/DeliveryServiceResponseEvent.h"

namespace plenkor {

std::string responseEventName(const Http::Response& info) {
  if (info.statusCode == 200) return "PlenkorDeliveryServiceResponse200";
  if (info.statusCode >= 500) return "PlenkorDeliveryServiceResponse5xx";
  return "PlenkorDeliveryServiceResponse4xx";
}

DeliveryServiceResponseEvent::DeliveryServiceResponseEvent(const TrackURI& trackUri,
                                                           const std::string& apiName,
                                                           const Http::Response& info)
    : FlexEvent(responseEventName(info)) {
  setFlexStr1(trackUri.getScheme());
  // Keeps the exact status, which the name loses: a 204 is named "4xx" but recorded here as "204".
  setFlexStr2(std::to_string(info.statusCode));
  setFlexStr3(apiName);
  setFlexNum1(static_cast<double>(info.durationMs));
}

}  // namespace plenkor
