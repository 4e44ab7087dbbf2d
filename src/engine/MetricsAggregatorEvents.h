// The seven events of the metrics aggregator, each (sequence id, record);
// the engine relays each to the host's metrics listener.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

#include <plenkor/MTSAttributes.h>

#include <cstdint>

namespace plenkor {

// A streamed track's audio started.
using StreamingInitiatedEvent =
    EventDefinition<EventNames::kMetricsAggregatorStreamingInitiated, int32_t, MTSAttributes>;
// A streamed track finished.
using TrackStreamedEvent =
    EventDefinition<EventNames::kMetricsAggregatorTrackStreamed, int32_t, MTSAttributes>;
// A local file finished.
using LocalPlaybackFinishedEvent =
    EventDefinition<EventNames::kMetricsAggregatorLocalPlaybackFinished, int32_t, MTSAttributes>;
// A downloaded item finished.
using TrackPlayedLocallyEvent =
    EventDefinition<EventNames::kMetricsAggregatorTrackPlayedLocally, int32_t, MTSAttributes>;
// A streamed track failed to initialise.
using StreamingInitFailedEvent =
    EventDefinition<EventNames::kMetricsAggregatorStreamingInitFailed, int32_t, MTSAttributes>;
// A stretch of playback ended: pause, seek or end of the track.
using PlaybackTerminatedEvent =
    EventDefinition<EventNames::kMetricsAggregatorPlaybackTerminated, int32_t, MTSAttributes>;
// A stall during streamed playback ended or was cut short.
using StreamingRequiredRebufferingEvent =
    EventDefinition<EventNames::kMetricsAggregatorStreamingRequiredRebuffering, int32_t,
                    MTSAttributes>;

}  // namespace plenkor
