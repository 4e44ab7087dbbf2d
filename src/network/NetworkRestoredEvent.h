// "NetworkFailureRetryPolicy.NetworkRestored": an attempt under a policy that
// retries network failures got through. Published by the HTTP response
// handling, consumed by the network-stall monitor. No values.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

namespace plenkor {

using NetworkRestoredEvent = EventDefinition<EventNames::kNetworkFailureRetryPolicyNetworkRestored>;

}  // namespace plenkor
