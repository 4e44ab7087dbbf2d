/*
 * Builds media requests from a plain URI or from a locator, whose byte range becomes a Range
 * header, and works out the ranges of a download made in pieces.
 */
#include "formats/MediaRequest.h"

#include "core/UriHostName.h"

#include <algorithm>
#include <string>

namespace plenkor {

Http::Request createMediaRequest(const URI& uri) {
  Http::Request request(uri);
  if (hostNameOf(uri).find("akamai") != std::string::npos) {
    request.addHeader("Pragma", "akamai-x-cache-on");
  }
  return request;
}

Http::Request createMediaRequest(const FragmentLocator& locator) {
  Http::Request request = createMediaRequest(locator.uri);
  // The end is the range's last byte, inclusive, as HTTP counts it.
  if (locator.rangeEnd != 0 && locator.rangeEnd >= locator.rangeStart) {
    if (const auto range =
            byteRangeValue(locator.rangeStart, locator.rangeEnd - locator.rangeStart + 1)) {
      request.addHeader("Range", *range);
    }
  }
  return request;
}

std::optional<std::string> byteRangeValue(uint64_t first, uint64_t length) {
  if (length == 0) return std::nullopt;
  // Taking 1 off first keeps a range that ends at the largest offset from overflowing.
  return "bytes=" + std::to_string(first) + "-" + std::to_string(first + (length - 1));
}

uint64_t nextRangeLength(uint64_t requested, uint64_t size, uint64_t maxLength) {
  if (size == 0) return maxLength;
  if (requested >= size) return 0;
  // With 900 of 1000 bytes requested and a maximum of 400, this gives 100.
  return std::min(maxLength, size - requested);
}

}  // namespace plenkor
