// The Broker events a Track publishes.
#pragma once

#include "core/Error.h"
#include "core/EventDefinition.h"
#include "core/EventNames.h"
#include "core/TrackKey.h"

#include <plenkor/AudioAttributes.h>

#include <cstdint>

namespace plenkor {

// The reader or, once the track is current, the decoder failed: (track, error).
using TrackPlaybackFailedEvent = EventDefinition<EventNames::kTrackPlaybackFailed, TrackKey, Error>;

// A seek that asked for notification finished: (position ms).
using TrackSeekFinishedEvent = EventDefinition<EventNames::kTrackSeekFinished, int64_t>;

// The decoder reported new attributes: (attributes, track).
using TrackAudioAttributesChangedEvent =
    EventDefinition<EventNames::kTrackAudioAttributesChanged, AudioAttributes, TrackKey>;

// A live track's manifest arrived: (live start time).
using TrackLiveStreamUpdatedEvent = EventDefinition<EventNames::kTrackLiveStreamUpdated, int64_t>;

}  // namespace plenkor
