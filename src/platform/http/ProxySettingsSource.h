// Where the user's proxy settings come from.
#pragma once

#include <string>

namespace plenkor {

// Answers in the platform's error numbers: 0 is success; the others are the
// named constants below.
class ProxySettingsSource {
 public:
  static constexpr int kSuccess = 0;
  static constexpr int kNotFound = 2;
  static constexpr int kInvalidParameter = 87;
  static constexpr int kTimeout = 12002;
  static constexpr int kLoginFailure = 12015;
  static constexpr int kOperationCancelled = 12017;
  static constexpr int kBadAutoProxyScript = 12166;
  static constexpr int kUnableToDownloadScript = 12167;
  static constexpr int kAutoProxyServiceError = 12178;
  static constexpr int kAutoDetectionFailed = 12180;

  // The user's configuration for requests to one URL.
  struct UserConfiguration {
    bool autoDetect = false;
    std::string autoConfigUrl;  // empty: no script
    std::string proxy;          // empty: none
    std::string bypass;         // hosts that go direct, comma separated
  };

  virtual ~ProxySettingsSource() = default;

  // kNotFound when the user has no proxy settings at all.
  virtual int readUserConfiguration(const std::string& url, UserConfiguration& configuration) = 0;
  // Automatic detection (empty script URL) or the script's answer for the URL.
  virtual int proxyForUrl(const std::string& url, const std::string& scriptUrl, bool autoLogon,
                          std::string& proxy, std::string& bypass) = 0;
};

}  // namespace plenkor
