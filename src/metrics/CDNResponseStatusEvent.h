// The metrics record of a CDN response outside the success range.
#pragma once

#include "core/URI.h"
#include "metrics/FlexEvent.h"
#include "network/Response.h"

#include <string>

namespace plenkor {

// "Plenkor{Brivo|Vexl}CDNResponseStatus": "flexStr1" the URI's scheme,
// "flexStr2" the request kind, "flexStr3" the HTTP status in decimal.
class CDNResponseStatusEvent : public FlexEvent {
 public:
  CDNResponseStatusEvent(const URI& uri, const std::string& requestKind,
                         const Http::Response& response);
};

}  // namespace plenkor
