/*
 * Logs each platform report and turns it into an event without values.
 */
#include "network/NetworkReachabilityNotifierImpl.h"

#include "core/Log.h"
#include "network/NetworkSourceChangedEvent.h"
#include "network/NetworkStallEvents.h"

namespace plenkor {

void NetworkReachabilityNotifierImpl::onReachabilityChanged(bool reachable) {
  ENGINE_LOG(debug) << "platform network is now " << (reachable ? "reachable" : "unreachable");
  // This is the event the stall monitor publishes too, but publishing it here does not itself
  // disarm a pending stall timer.
  if (reachable) NetworkStallRestoredEvent::publish();
}

void NetworkReachabilityNotifierImpl::onNetworkTypeChanged(const std::string& networkType) {
  ENGINE_LOG(trace) << "platform network is now " << networkType;
  NetworkSourceChangedEvent::publish();
}

}  // namespace plenkor
