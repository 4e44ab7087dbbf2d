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

}  // namespace plenkor
