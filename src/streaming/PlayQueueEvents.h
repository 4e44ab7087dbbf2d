// The Broker events the play queue publishes.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

namespace plenkor {

// (the new offline mode).
using PlayQueueOfflineModeChangedEvent =
    EventDefinition<EventNames::kPlayQueueOfflineModeChanged, bool>;

// (the new stream-on-Wi-Fi-only flag).
using PlayQueueStreamOnWifiOnlyChangedEvent =
    EventDefinition<EventNames::kPlayQueueStreamOnWifiOnlyChanged, bool>;

}  // namespace plenkor
