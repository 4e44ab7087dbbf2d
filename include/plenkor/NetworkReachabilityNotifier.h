// The interface through which a network-status provider reports changes.
#pragma once

#include <plenkor/Export.h>

#include <string>

namespace plenkor {

// Implemented by the engine and handed to NetworkStatusProvider::startMonitoring.
// Both operations may be called on any thread and return quickly.
class PLENKOR_EXPORT NetworkReachabilityNotifier {
 public:
  virtual ~NetworkReachabilityNotifier();

  // The internet has become reachable (true) or unreachable (false).
  virtual void onReachabilityChanged(bool reachable) = 0;
  virtual void onNetworkTypeChanged(const std::string& networkType) = 0;
};

}  // namespace plenkor
