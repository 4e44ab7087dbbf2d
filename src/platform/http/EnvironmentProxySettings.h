// The user's proxy settings as the standard environment variables give them.
#pragma once

#include "platform/http/ProxySettingsSource.h"

namespace plenkor {

// The fixed proxy comes from "https_proxy"/"HTTPS_PROXY" for https URLs and
// "http_proxy" for http URLs (the upper-case form is not trusted there, since
// web servers set it from a request header), else "all_proxy"/"ALL_PROXY";
// the bypass list from "no_proxy"/"NO_PROXY". Read afresh on every call.
// Automatic detection and proxy scripts do not exist here and always answer
// that they found nothing.
class EnvironmentProxySettings : public ProxySettingsSource {
 public:
  int readUserConfiguration(const std::string& url, UserConfiguration& configuration) override;
  int proxyForUrl(const std::string& url, const std::string& scriptUrl, bool autoLogon,
                  std::string& proxy, std::string& bypass) override;
};

}  // namespace plenkor
