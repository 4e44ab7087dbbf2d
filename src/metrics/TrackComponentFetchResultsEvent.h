// "TrackComponentFetchResults.PublishResultsEvent": (steady-clock time of the
// publication, track sequence id, the fetch results). Published by
// TrackComponentFetchResults::publish, consumed by the metrics aggregator.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"
#include "metrics/TrackComponentFetchResults.h"

#include <chrono>
#include <cstdint>

namespace plenkor {

using TrackComponentFetchResultsEvent =
    EventDefinition<EventNames::kTrackComponentFetchResultsPublishResultsEvent,
                    std::chrono::steady_clock::time_point, int32_t, TrackComponentFetchResults>;

}  // namespace plenkor
