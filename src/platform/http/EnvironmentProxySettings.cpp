/*
 * Answers proxy questions from the process environment: the URL's scheme chooses which variables
 * are asked, the first one holding text wins, and the returned number tells whether anything was
 * found.
 */
#include "platform/http/EnvironmentProxySettings.h"

#include <cstdlib>
#include <initializer_list>

namespace plenkor {

namespace {

// A variable set to nothing counts as unset, so an empty https_proxy still lets HTTPS_PROXY
// answer.
std::string firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return std::string();
}

bool isHttps(const std::string& url) {
  static const std::string kPrefix = "https://";
  if (url.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

int EnvironmentProxySettings::readUserConfiguration(const std::string& url,
                                                    UserConfiguration& configuration) {
  configuration = UserConfiguration();
  configuration.proxy =
      isHttps(url) ? firstSet({"https_proxy", "HTTPS_PROXY"}) : firstSet({"http_proxy"});
  if (configuration.proxy.empty()) configuration.proxy = firstSet({"all_proxy", "ALL_PROXY"});
  configuration.bypass = firstSet({"no_proxy", "NO_PROXY"});
  // A bypass list alone still counts as a configuration, with an empty proxy.
  if (configuration.proxy.empty() && configuration.bypass.empty()) return kNotFound;
  return kSuccess;
}

int EnvironmentProxySettings::proxyForUrl(const std::string&, const std::string& scriptUrl, bool,
                                          std::string& proxy, std::string& bypass) {
  proxy.clear();
  bypass.clear();
  return scriptUrl.empty() ? kAutoDetectionFailed : kUnableToDownloadScript;
}

}  // namespace plenkor
