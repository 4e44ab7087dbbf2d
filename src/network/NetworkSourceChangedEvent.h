// "NetworkStatus.NetworkSourceChanged": the network type changed. No values;
// subscribers read NetworkStatus::getNetworkSource and NetworkStatus::isConnected.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

namespace plenkor {

using NetworkSourceChangedEvent = EventDefinition<EventNames::kNetworkStatusNetworkSourceChanged>;

}  // namespace plenkor
