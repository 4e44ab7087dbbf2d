// The events a prebuffer controller sends the track prefetcher, each led by
// the track's sequence id.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

#include <cstdint>

namespace plenkor {

// The buffer reached the next-track threshold: time to prepare the next track.
using TrackPrefetcherReadyForNextEvent =
    EventDefinition<EventNames::kTrackPrefetcherReadyForNext, int32_t>;

// The last fragment is buffered: (sequence id, number of quality variants).
using TrackPrefetcherBufferedToEndEvent =
    EventDefinition<EventNames::kTrackPrefetcherBufferedToEnd, int32_t, uint32_t>;

// A track buffered to its end handed out fragments: (sequence id, ms taken out).
using TrackPrefetcherBufferedDurationReducedEvent =
    EventDefinition<EventNames::kTrackPrefetcherBufferedDurationReduced, int32_t, int64_t>;

}  // namespace plenkor
