// The names of the CDN events, which tell the live kinds from the others.
#pragma once

#include "core/URI.h"

#include <string>

namespace plenkor {

// True for the live schemes and "staticmcid", whose content comes from the
// live delivery service.
bool isBrivoCdnScheme(const std::string& scheme);

// "PlenkorBrivoCDN" or "PlenkorVexlCDN" by the URI's scheme, then the kind
// ("RequestFailed", "ResponseStatus", "Transfer").
std::string cdnEventName(const URI& uri, const std::string& kind);

}  // namespace plenkor
