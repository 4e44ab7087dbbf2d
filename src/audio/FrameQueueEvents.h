// The Broker events the frame queue publishes from the render thread.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"
#include "core/MonotonicClock.h"

#include <cstdint>

namespace plenkor {

// The first frame after a resume was played: (now, its track id).
using FrameQueuePlaybackResumedEvent = EventDefinition<EventNames::kFrameQueuePlaybackResumed,
                                                       MonotonicClock::Clock::time_point, int32_t>;
// A frame at the seek target was played: (request time, now, track id, position in ms).
using FrameQueueSeekFinishedEvent =
    EventDefinition<EventNames::kFrameQueueSeekFinished, MonotonicClock::Clock::time_point,
                    MonotonicClock::Clock::time_point, int32_t, int32_t>;

}  // namespace plenkor
