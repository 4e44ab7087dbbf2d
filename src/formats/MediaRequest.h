// The HTTP request for a media URI (fragments and progressive files), with
// the cache-status header that some CDN hosts need.
#pragma once

#include "core/URI.h"
#include "decode/FragmentLocator.h"
#include "network/Request.h"

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

// Adds "Pragma: akamai-x-cache-on" when the host contains "akamai".
Http::Request createMediaRequest(const URI& uri);
// The same for the locator's URI, with a Range header when it names a byte
// range.
Http::Request createMediaRequest(const FragmentLocator& locator);

// The byte-range arithmetic every road's requests share, unsigned 64-bit
// throughout so that files of 2 GiB and more get positive offsets.
//
// The "Range" value for `length` bytes from `first`: "bytes=first-last",
// with the last byte inclusive as HTTP counts it; empty for no bytes, which
// no request may ask for (a server answers it with 416).
std::optional<std::string> byteRangeValue(uint64_t first, uint64_t length);
// How many bytes the next request of a download asks for when `requested`
// of a resource of `size` bytes (0 while unknown) have been asked for, at
// most `maxLength` at a time: 0 once everything has been asked for.
uint64_t nextRangeLength(uint64_t requested, uint64_t size, uint64_t maxLength);

}  // namespace plenkor
