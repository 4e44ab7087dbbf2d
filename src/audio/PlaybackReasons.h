// Why playback starts and why it stops: the reasons the pipeline's commands
// take and its RESUME and PAUSE events carry.
#pragma once

#include <cstdint>

namespace plenkor {

struct PlaybackReasons {
  // Why playback starts.
  enum InitiationReason : int32_t {
    // Asked for by the host.
    kUserRequested = 0,
    // Given back after an audio-session interruption.
    kSessionRestored = 1,
    // After the stream was ended on another device; sends no PLAY status.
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
