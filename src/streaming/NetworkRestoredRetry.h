// Retries a prebuffer controller's pending fragment when the network comes
// back ("NetworkStallMonitor.kNetworkRestored", on the main thread) and the
// controller still waits for it. It holds the controller weakly: a notice
// for a controller that is gone does nothing. Main thread only, as its
// controller.
#pragma once

#include "core/Connection.h"

#include <memory>

namespace plenkor {

class PrebufferController;

class NetworkRestoredRetry {
 public:
  // Replaces an earlier subscription.
  void subscribe(const std::shared_ptr<PrebufferController>& controller);

 private:
  std::shared_ptr<Connection> mConnection;
};

}  // namespace plenkor
