// The network-stall monitor's events; neither carries values.
#pragma once

#include "core/EventNames.h"
#include "core/EventDefinition.h"

namespace plenkor {

// A stall lasted the whole time-out: network-failure retries stop.
using NetworkStallTimeoutEvent = EventDefinition<EventNames::kNetworkStallMonitorNetworkStallTimeout>;

// Network traffic can go through again (also published by the reachability notifier).
using NetworkStallRestoredEvent = EventDefinition<EventNames::kNetworkStallMonitorNetworkRestored>;

}  // namespace plenkor
