// "Config.ConfigModified": published by the settings store, with no values,
// after every successful load; subscribers read their settings again.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

namespace plenkor {

using ConfigModifiedEvent = EventDefinition<EventNames::kConfigConfigModified>;

}  // namespace plenkor
