// The audio pipeline's reasons for starting and stopping playback, which its
// Broker events carry.
#pragma once

#include <cstdint>

namespace plenkor {

class AudioPipeline {
 public:
  // Why playback starts.
  enum InitiationReason : int32_t {
    // Asked for by the host.
    kUserRequested = 0,
    // Given back after an audio-session interruption.
    kSessionRestored = 1,
    // After the stream was ended on another device.
    kRemoteStreamTerminated = 2,
  };

  // Why playback stops.
  enum TerminationReason : int32_t {
    // The end of the track sequence, or a reset.
    kEndOfSequence = 0,
    // Paused by the host.
    kUserPaused = 1,
    // The current track failed.
    kTrackFailed = 2,
    // The audio session was interrupted.
    kSessionInterrupted = 3,
    // The locator service reported the limit of concurrent streams.
    kConcurrencyLimitReached = 4,
  };
};

}  // namespace plenkor
