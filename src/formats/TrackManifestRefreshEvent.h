// "TrackManifest.Refresh": published by the periodic manifest refresher; the
// tracks that take part in the refresh fetch their manifests again.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

namespace plenkor {

using TrackManifestRefreshEvent = EventDefinition<EventNames::kTrackManifestRefresh>;

}  // namespace plenkor
