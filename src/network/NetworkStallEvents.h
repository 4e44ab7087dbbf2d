// The network-stall monitor's events; neither carries values.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

namespace plenkor {

// A stall lasted the whole time-out: network-failure retries stop.
using NetworkStallTimeoutEvent =
    EventDefinition<EventNames::kNetworkStallMonitorNetworkStallTimeout>;

// Network traffic can go through again (also published by the reachability notifier).
using NetworkStallRestoredEvent = EventDefinition<EventNames::kNetworkStallMonitorNetworkRestored>;

}  // namespace plenkor
