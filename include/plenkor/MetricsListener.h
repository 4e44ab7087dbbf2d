// The host's receiver of per-track playback metrics.
#pragma once

#include <plenkor/Export.h>
#include <plenkor/MTSAttributes.h>

#include <cstdint>

namespace plenkor {

// Every call comes from an event of the engine's metrics aggregator, with the
// track's sequence id and the record the aggregator built. All calls arrive on
// the engine's application-callback thread and are guarded: an exception the
// host throws is logged and dropped. The record is valid for the call only.
class PLENKOR_EXPORT MetricsListener {
 public:
  virtual ~MetricsListener();

  virtual void streamingInitiated(int32_t sequenceId, const MTSAttributes& attributes) = 0;
  virtual void trackStreamed(int32_t sequenceId, const MTSAttributes& attributes) = 0;
  virtual void localPlaybackFinished(int32_t sequenceId, const MTSAttributes& attributes) = 0;
  virtual void trackPlayedLocally(int32_t sequenceId, const MTSAttributes& attributes) = 0;
  virtual void streamingInitFailed(int32_t sequenceId, const MTSAttributes& attributes) = 0;
  virtual void playbackTerminated(int32_t sequenceId, const MTSAttributes& attributes) = 0;
  // rebufferingSeconds is the record's durationMs / 1000, 0 when absent.
  virtual void streamingRequiredRebuffering(int32_t sequenceId, float rebufferingSeconds,
                                            const MTSAttributes& attributes) = 0;
};

}  // namespace plenkor
