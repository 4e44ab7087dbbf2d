// The Broker events that the audio pipeline publishes, with their values in
// order. Times are steady-clock time points.
#pragma once

#include "audio/AudioPipeline.h"
#include "core/Error.h"
#include "core/EventDefinition.h"
#include "core/EventNames.h"
#include "core/MonotonicClock.h"
#include "core/TrackKey.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/EqualizerSettings.h>
#include <plenkor/FrequencySettings.h>
#include <plenkor/QualitySetting.h>
#include <plenkor/StreamingStatusResponse.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class Track;

using SteadyTime = MonotonicClock::Clock::time_point;

// (request time, sequence id of the track that starts).
using AudioPipelinePlayEvent = EventDefinition<EventNames::kAudioPipelinePlay, SteadyTime, int32_t>;

// (sequence id of the track playing when a new list started).
using AudioPipelineUserStopCurrentPlayRequestedTrackEvent =
    EventDefinition<EventNames::kAudioPipelineUserStopCurrentPlayRequestedTrack, int32_t>;

// (sequence id, position ms, current track is a local file, reason, duration
// ms, now, the current track or empty).
using AudioPipelinePauseEvent =
    EventDefinition<EventNames::kAudioPipelinePause, int32_t, int64_t, bool,
                    AudioPipeline::TerminationReason, int64_t, SteadyTime, std::shared_ptr<Track>>;

// (sequence id, position ms, current track is a local file, reason).
using AudioPipelineResumeEvent = EventDefinition<EventNames::kAudioPipelineResume, int32_t, int64_t,
                                                 bool, AudioPipeline::InitiationReason>;

// (the current track, position before the seek in ms, request time).
using AudioPipelineSeekEvent =
    EventDefinition<EventNames::kAudioPipelineSeek, std::shared_ptr<Track>, int64_t, SteadyTime>;

// (now, sequence id of the track being left, its duration ms).
using AudioPipelineSkipToNextEvent =
    EventDefinition<EventNames::kAudioPipelineSkipToNext, SteadyTime, int32_t, int64_t>;

// (key of the new current track or empty, buffer state "PARTIAL"/"NONE"/"",
// now, decoder bit rate, previous sequence id, playing, quality setting).
using AudioPipelineCurrentTrackChangedEvent =
    EventDefinition<EventNames::kAudioPipelineCurrentTrackChanged, TrackKey, std::string,
                    SteadyTime, int32_t, int32_t, bool, QualitySetting>;

// (key of the track, its error, termination label "error", now).
using AudioPipelineTrackInitFailedEvent = EventDefinition<EventNames::kAudioPipelineTrackInitFailed,
                                                          TrackKey, Error, std::string, SteadyTime>;

// (sequence id, position ms, time of the stall, caused by the network).
using AudioPipelineStallBeginEvent =
    EventDefinition<EventNames::kAudioPipelineStallBegin, int32_t, int64_t, SteadyTime, bool>;

// (sequence id, duration ms, buffer state "PARTIAL"/"NONE", time of the report).
using AudioPipelineStallEndEvent =
    EventDefinition<EventNames::kAudioPipelineStallEnd, int32_t, int64_t, std::string, SteadyTime>;

// (sequence id: the current track's, else the first queued, else 0).
using AudioPipelineInitialPlayStallEvent =
    EventDefinition<EventNames::kAudioPipelineInitialPlayStall, int32_t>;

// No values.
using AudioPipelineResetFinishedEvent = EventDefinition<EventNames::kAudioPipelineResetFinished>;

// (settings now in force, the track and the play queue accepted them).
using AudioPipelineBassGainChangedEvent =
    EventDefinition<EventNames::kAudioPipelineBassGainChanged, FrequencySettings, bool>;
using AudioPipelineTrebleGainChangedEvent =
    EventDefinition<EventNames::kAudioPipelineTrebleGainChanged, FrequencySettings, bool>;
using AudioPipelineEqualizerSettingsChangedEvent =
    EventDefinition<EventNames::kAudioPipelineEqualizerSettingsChanged, EqualizerSettings, bool>;

// (key of the track, empty when none was current; the error).
using AudioPipelineTrackPlaybackFailedEvent =
    EventDefinition<EventNames::kAudioPipelineTrackPlaybackFailed, TrackKey, Error>;

// (attributes of the current track with the pipeline's device capability).
using AudioPipelineAudioAttributesChangedMidPlaybackEvent =
    EventDefinition<EventNames::kAudioPipelineAudioAttributesChangedMidPlayback, AudioAttributes>;

// (key of the track the status was sent for, the customer's streams, the
// inactivity threshold, the answer's error); on the locator client's thread.
using AudioPipelineStreamingStatusChangedEvent =
    EventDefinition<EventNames::kAudioPipelineStreamingStatusChanged, TrackKey,
                    std::vector<StreamingStatusResponse>, int64_t, Error>;

// Published by the pipeline for its frame queue: (time of the change, old
// track id, old position ms, old highest position ms, new track id, new
// position ms, old duration ms, attributes of the new track); 0 names no track.
using FrameQueueTrackChangedEvent =
    EventDefinition<EventNames::kFrameQueueTrackChanged, SteadyTime, int32_t, int64_t, int64_t,
                    int32_t, int64_t, int64_t, AudioAttributes>;

}  // namespace plenkor
