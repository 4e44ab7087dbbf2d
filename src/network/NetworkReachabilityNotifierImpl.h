// Turns a network-status provider's reports into Broker events.
#pragma once

#include <plenkor/NetworkReachabilityNotifier.h>

#include <string>

namespace plenkor {

// Runs on whatever thread the provider reports on and touches no state.
class NetworkReachabilityNotifierImpl : public NetworkReachabilityNotifier {
 public:
  // Becoming reachable publishes "NetworkStallMonitor.kNetworkRestored";
  // losing reachability only logs.
  void onReachabilityChanged(bool reachable) override;
  // Publishes "NetworkStatus.NetworkSourceChanged"; the type is not part of it.
  void onNetworkTypeChanged(const std::string& networkType) override;
};

}  // namespace plenkor
