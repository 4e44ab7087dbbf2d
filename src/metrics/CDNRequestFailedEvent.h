// The metrics record of a CDN request that failed in transport.
#pragma once

#include "core/Error.h"
#include "core/URI.h"
#include "metrics/FlexEvent.h"

#include <string>

namespace plenkor {

// "Plenkor{Brivo|Vexl}CDNRequestFailed": "flexStr1" the URI's scheme,
// "flexStr2" the request kind ("Fragment" or "Manifest"), "flexStr3" the
// error's network-error name.
class CDNRequestFailedEvent : public FlexEvent {
 public:
  CDNRequestFailedEvent(const URI& uri, const std::string& requestKind, const Error& error);
};

}  // namespace plenkor
