// Whether an address names a place by itself.
#pragma once

#include "core/URI.h"

namespace plenkor {

// A scheme and a host: "https://cdn/a.ts" is absolute; "index0.ts" and
// "/a/b.ts" would need resolving against another address, which the engine
// does not do.
inline bool isAbsoluteUri(const URI& uri) {
  return !uri.getScheme().empty() && !uri.getHost().empty();
}

}  // namespace plenkor
