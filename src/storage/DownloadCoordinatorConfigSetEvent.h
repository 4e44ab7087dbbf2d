// "Config.DownloadCoordinatorConfigSetEvent": published by the download
// coordinator once a new download configuration is applied, with one value:
// the free space, in MiB, that every storage write must leave on the device.
// Local storage subscribes to it on the IO thread.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

#include <cstdint>

namespace plenkor {

using DownloadCoordinatorConfigSetEvent =
    EventDefinition<EventNames::kConfigDownloadCoordinatorConfigSetEvent, int64_t>;

}  // namespace plenkor
