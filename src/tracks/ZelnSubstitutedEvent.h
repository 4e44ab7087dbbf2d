// "DASHManifest.ZELNSubstituted": published by the DASH track builders when
// the manifest service substituted another catalogue item for the requested one.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"
#include "core/TrackKey.h"

#include <optional>
#include <string>

namespace plenkor {

// (key of the track, the substitute item).
using ZelnSubstitutedEvent =
    EventDefinition<EventNames::kDASHManifestZELNSubstituted, TrackKey, std::optional<std::string>>;

}  // namespace plenkor
