/*
 * Looks up the proxy for a URL by trying the user's sources in turn until one answers. Automatic
 * detection and the script share one query helper, and its error code decides whether the look-up
 * moves on or stops. The fixed proxy needs no query and so ends the chain.
 */
#include "network/WinHTTPProxyResolver.h"

#include "core/Log.h"
#include "network/LogRedaction.h"
#include "platform/http/EnvironmentProxySettings.h"

namespace plenkor {

using Source = ProxySettingsSource;

WinHTTPProxyResolver::WinHTTPProxyResolver()
    : WinHTTPProxyResolver(std::make_unique<EnvironmentProxySettings>()) {}

WinHTTPProxyResolver::WinHTTPProxyResolver(std::unique_ptr<ProxySettingsSource> source)
    : mSource(std::move(source)) {}

int WinHTTPProxyResolver::resolve(const std::string& url, std::string& proxy, std::string& bypass) {
  proxy.clear();
  bypass.clear();
  Source::UserConfiguration configuration;
  const int read = mSource->readUserConfiguration(url, configuration);
  // Without any stored configuration, detection is the one source left to try; the reset drops
  // whatever the failed read may have filled in.
  if (read == Source::kNotFound) {
    configuration = Source::UserConfiguration();
    configuration.autoDetect = true;
  } else if (read != Source::kSuccess) {
    ENGINE_LOG(error) << "Failed to get IE proxy config for current user due to error : " << read;
    return read;
  }

  if (configuration.autoDetect) {
    const int detected = getProxyForUrl(url, std::string(), proxy, bypass);
    // Success ends the look-up even with an empty proxy, which means a direct connection.
    if (detected == Source::kSuccess) return 0;
    if (!isRecoverable(detected)) {
      ENGINE_LOG(error) << "Failed to auto detect proxy settings with non-recoverable error : "
                        << detected;
      return detected;
    }
    // A failed query may have written to the outputs, and its leftovers must not mix with the next
    // source's answer.
    proxy.clear();
    bypass.clear();
  }

  if (!configuration.autoConfigUrl.empty()) {
    const int scripted = getProxyForUrl(url, configuration.autoConfigUrl, proxy, bypass);
    if (scripted == Source::kSuccess) return 0;
    if (!isRecoverable(scripted)) {
      ENGINE_LOG(error) << "Failed to auto configure proxy settings with non-recoverable error : "
                        << scripted;
      return scripted;
    }
    proxy.clear();
    bypass.clear();
  }

  // Both may be empty, and the result is still 0: no proxy is a valid outcome.
  proxy = configuration.proxy;
  bypass = configuration.bypass;
  return 0;
}

int WinHTTPProxyResolver::getProxyForUrl(const std::string& url, const std::string& scriptUrl,
                                         std::string& proxy, std::string& bypass) {
  // The first query goes without automatic login, and only a login failure repeats it with login.
  // The second result is final; another login failure counts as recoverable, so resolve moves on.
  int error = mSource->proxyForUrl(url, scriptUrl, false, proxy, bypass);
  if (error != Source::kLoginFailure) return error;
  ENGINE_LOG(info) << "Trying auto login for proxy request for url : " << Http::loggableUrl(url);
  return mSource->proxyForUrl(url, scriptUrl, true, proxy, bypass);
}

bool WinHTTPProxyResolver::isRecoverable(int error) {
  switch (error) {
    case Source::kSuccess:
    case Source::kInvalidParameter:
    case Source::kTimeout:
    case Source::kLoginFailure:
    case Source::kOperationCancelled:
    case Source::kBadAutoProxyScript:
    case Source::kUnableToDownloadScript:
    case Source::kAutoProxyServiceError:
    case Source::kAutoDetectionFailed:
      return true;
    // A code not listed above stops the look-up, so a new error that should fall through to the
    // next source has to be added to the list.
    default:
      return false;
  }
}

}  // namespace plenkor
