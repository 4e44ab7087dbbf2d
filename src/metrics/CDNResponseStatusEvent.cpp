/*
 * Turns a CDN response into a flex event; which statuses are worth reporting is left to the
 * caller.
 */
#include "metrics/CDNResponseStatusEvent.h"

#include "metrics/CDNEventName.h"

namespace plenkor {

CDNResponseStatusEvent::CDNResponseStatusEvent(const URI& uri, const std::string& requestKind,
                                               const Http::Response& response)
    : FlexEvent(cdnEventName(uri, "ResponseStatus")) {
  setFlexStr1(uri.getScheme());
  setFlexStr2(requestKind);
  // Sent as text: 404 becomes "404".
  setFlexStr3(std::to_string(response.statusCode));
}

}  // namespace plenkor
