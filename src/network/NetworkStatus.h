// The process-wide holder of the network-status provider.
#pragma once

#include <plenkor/NetworkStatusProvider.h>

#include <memory>
#include <string>

namespace plenkor {

// Asked from any thread. The engine installs and removes the provider from
// its init and shutdown, before any querying component starts and after the
// pools have stopped.
class NetworkStatus {
 public:
  static const std::string kNetworkSourceChanged;

  // Creates the instance, without provider, unless one exists.
  static void initialize();
  static bool isInitialized();
  // Replaces the provider without stopping the previous one; an empty pointer
  // leaves the instance without provider.
  static void setProvider(const std::shared_ptr<NetworkStatusProvider>& provider);
  static bool hasProvider();
  // False without a provider.
  static bool isConnected();
  // "UNKNOWN" without a provider.
  static std::string getNetworkType();
  // "NONE", "WIFI" (wired links count as Wi-Fi) or "OTA".
  static std::string getNetworkSource();
  // Stops and releases the provider, then destroys the instance.
  static void shutdown();

 private:
  struct Instance;

  static std::unique_ptr<Instance>& instanceSlot();
  static std::shared_ptr<NetworkStatusProvider> currentProvider();
};

}  // namespace plenkor
