// The HTTP request for a media URI (fragments and progressive files), with
// the cache-status header that some CDN hosts need.
#pragma once

#include "core/URI.h"
#include "decode/FragmentLocator.h"
#include "network/Request.h"

namespace plenkor {

// Adds "Pragma: akamai-x-cache-on" when the host contains "akamai".
Http::Request createMediaRequest(const URI& uri);
// The same for the locator's URI, with a Range header when it names a byte
// range.
Http::Request createMediaRequest(const FragmentLocator& locator);

}  // namespace plenkor
