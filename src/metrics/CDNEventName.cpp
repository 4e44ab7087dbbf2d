/*
 * Derives a CDN event's name from the URI's scheme.
 */
#include "metrics/CDNEventName.h"

#include "core/TrackSchemes.h"

namespace plenkor {

bool isBrivoCdnScheme(const std::string& scheme) {
  return isLiveScheme(scheme) || isStaticMcidScheme(scheme);
}

std::string cdnEventName(const URI& uri, const std::string& kind) {
  // A live URI with kind "Transfer" gives "PlenkorBrivoCDNTransfer".
  return (isBrivoCdnScheme(uri.getScheme()) ? "PlenkorBrivoCDN" : "PlenkorVexlCDN") + kind;
}

}  // namespace plenkor
