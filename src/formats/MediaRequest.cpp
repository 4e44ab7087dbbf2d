#include "formats/MediaRequest.h"

#include <string>

namespace plenkor {

Http::Request createMediaRequest(const URI& uri) {
  Http::Request request(uri);
  if (uri.getHost().find("akamai") != std::string::npos) {
    request.addHeader("Pragma", "akamai-x-cache-on");
  }
  return request;
}

Http::Request createMediaRequest(const FragmentLocator& locator) {
  Http::Request request = createMediaRequest(locator.uri);
  // The end is the range's last byte, inclusive, as HTTP counts it.
  if (locator.rangeEnd != 0) {
    request.addHeader("Range", "bytes=" + std::to_string(locator.rangeStart) + "-" +
                                   std::to_string(locator.rangeEnd));
  }
  return request;
}

}  // namespace plenkor
