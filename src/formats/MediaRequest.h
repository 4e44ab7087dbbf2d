// The HTTP request for a media URI (fragments and progressive files), with
// the cache-status header that some CDN hosts need.
#pragma once

#include "core/URI.h"
#include "network/Request.h"

namespace plenkor {

// Adds "Pragma: akamai-x-cache-on" when the host contains "akamai".
Http::Request createMediaRequest(const URI& uri);

}  // namespace plenkor
