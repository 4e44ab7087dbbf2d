// "NetworkFailureRetryPolicy.NetworkRestored": an attempt under a policy that
// retries network failures got through. Published by the HTTP response
// handling, consumed by the network-stall monitor. No values.
#pragma once

#include "core/EventNames.h"
#include "core/EventDefinition.h"

namespace plenkor {

using NetworkRestoredEvent = EventDefinition<EventNames::kNetworkFailureRetryPolicyNetworkRestored>;

}  // namespace plenkor
