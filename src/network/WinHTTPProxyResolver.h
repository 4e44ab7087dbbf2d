// Finds the proxy, and the hosts that bypass it, for each attempt of a request
// of the built-in transport.
#pragma once

#include "platform/http/ProxySettingsSource.h"

#include <memory>
#include <string>

namespace plenkor {

// Follows the user's settings in the order automatic detection, proxy script,
// fixed proxy; a source that finds nothing hands over to the next one. Used
// on the transport's worker thread only.
class WinHTTPProxyResolver {
 public:
  // Reads the standard proxy environment variables.
  WinHTTPProxyResolver();
  explicit WinHTTPProxyResolver(std::unique_ptr<ProxySettingsSource> source);

  // 0, or the number that stopped the look-up. Both outputs are empty unless
  // a source gave them; empty means "no proxy".
  int resolve(const std::string& url, std::string& proxy, std::string& bypass);
  // An empty script URL asks automatic detection.
  int getProxyForUrl(const std::string& url, const std::string& scriptUrl, std::string& proxy,
                     std::string& bypass);
  // True when the next source of proxy settings may still be tried.
  static bool isRecoverable(int error);

 private:
  std::unique_ptr<ProxySettingsSource> mSource;
};

}  // namespace plenkor
