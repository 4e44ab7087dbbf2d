// The records the metrics aggregator publishes (MetricsAggregatorEvents.h):
// a track's state turned into its MTS attributes, and each event with what
// it adds to them (the played, stalled or streamed time, the transfer
// speed). Used on the application-callback pool only.
#pragma once

#include "core/MonotonicClock.h"
#include "engine/TrackState.h"

#include <plenkor/MTSAttributes.h>

#include <cstdint>
#include <string>

namespace plenkor {

class MetricsAggregatorTransferSpeed;

class MetricsAggregatorPublisher {
 public:
  using SteadyTime = MonotonicClock::Clock::time_point;

  explicit MetricsAggregatorPublisher(const MetricsAggregatorTransferSpeed& transferSpeed);

  void publishStreamingInitiated(const TrackState& state);
  void publishStreamingInitFailed(const TrackState& state);
  // Marks the state as reported.
  void publishTrackFinished(TrackState& state, int64_t playedMs);
  // Closes the stretch of playback that began at the state's start; the
  // rebuffering count starts again.
  void publishPlaybackTerminated(TrackState& state, SteadyTime time);
  void publishRebuffering(TrackState& state, int64_t stallMs, int64_t durationMs);

 private:
  MTSAttributes buildAttributes(const TrackState& state) const;
  std::string audioQualityText(const TrackState& state) const;

  const MetricsAggregatorTransferSpeed& mTransferSpeed;
};

}  // namespace plenkor
