// The source of network status: the host's own or the engine's built-in one.
#pragma once

#include <plenkor/Export.h>
#include <plenkor/NetworkReachabilityNotifier.h>

#include <memory>
#include <string>

namespace plenkor {

// getNetworkType and isConnected are asked from several engine threads at
// once, also while the provider delivers notifications.
class PLENKOR_EXPORT NetworkStatusProvider {
 public:
  virtual ~NetworkStatusProvider();

  // "WIFI", "WIRED" or "UNKNOWN"; "LOCAL" and "SD_CARD" count as no network;
  // any other text, the empty one included, counts as a mobile link.
  virtual std::string getNetworkType() = 0;
  virtual bool isConnected() = 0;
  // Keeps a copy of the notifier and reports every later change to it, from
  // any thread; the initial state is not reported.
  virtual void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>& notifier) = 0;
  // When this returns, no further notifications come.
  virtual void stopMonitoring() = 0;
};

}  // namespace plenkor
