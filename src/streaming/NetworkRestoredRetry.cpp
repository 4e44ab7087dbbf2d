/*
 * Turns each network-restored event into at most one retry on the controller.
 */
#include "streaming/NetworkRestoredRetry.h"

#include "core/Broker.h"
#include "network/NetworkStallEvents.h"
#include "streaming/PrebufferController.h"

namespace plenkor {

void NetworkRestoredRetry::subscribe(const std::shared_ptr<PrebufferController>& controller) {
  const std::weak_ptr<PrebufferController> weak = controller;
  mConnection = Broker::subscribe(
      NetworkStallRestoredEvent::kName,
      [weak](const AnyArgs&) {
        // The locked pointer keeps the controller alive through both calls, even if its last other
        // owner lets go meanwhile.
        const std::shared_ptr<PrebufferController> restored = weak.lock();
        if (restored && restored->shouldRetryPendingFragment()) restored->retryPendingFragment();
      },
      Dispatcher::kMainThread);
}

}  // namespace plenkor
