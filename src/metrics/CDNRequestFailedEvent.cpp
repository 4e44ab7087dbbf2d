/*
 * Turns a transport failure into a flex event; the scheme picks the event name and is also sent as
 * a slot.
 */
#include "metrics/CDNRequestFailedEvent.h"

#include "metrics/CDNEventName.h"

namespace plenkor {

CDNRequestFailedEvent::CDNRequestFailedEvent(const URI& uri, const std::string& requestKind,
                                             const Error& error)
    : FlexEvent(cdnEventName(uri, "RequestFailed")) {
  setFlexStr1(uri.getScheme());
  setFlexStr2(requestKind);
  setFlexStr3(error.getNetworkErrorName());
}

}  // namespace plenkor
