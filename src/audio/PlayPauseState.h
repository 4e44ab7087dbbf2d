// Whether the pipeline plays, and the two steps that change it: starting
// tells the locator service, primes the frame queue, starts the device and
// publishes "AudioPipeline.Resume"; stopping publishes "AudioPipeline.Pause"
// and stops the device. The stall watch is armed and disarmed with playback.
// A user's pause is remembered, so that a live track resumes where the
// broadcast has got to.
//
// Threads: the main pool, except isPlaying (any thread).
#pragma once

#include "audio/PlaybackReasons.h"
#include "core/Error.h"
#include "core/MonotonicClock.h"

#include <atomic>

namespace plenkor {

class AudioDriver;
class FrameQueue;
class PlayQueue;
class StallWatch;
class TrackHandOff;

class PlayPauseState {
 public:
  using SteadyTime = MonotonicClock::Clock::time_point;
  using InitiationReason = PlaybackReasons::InitiationReason;
  using TerminationReason = PlaybackReasons::TerminationReason;

  // What the steps use of the pipeline's other parts; driver may be null.
  struct Links {
    AudioDriver* driver;
    PlayQueue& playQueue;
    TrackHandOff& handOff;
    StallWatch& stalls;
  };

  explicit PlayPauseState(Links links);

  PlayPauseState(const PlayPauseState&) = delete;
  PlayPauseState& operator=(const PlayPauseState&) = delete;

  // The frame queue the device plays, once it exists.
  void attach(FrameQueue& queue) { mFrameQueue = &queue; }

  // Any thread.
  bool isPlaying() const { return mPlaying.load(); }

  // The device's error, or kAudioDriverFailure without a device or an
  // output format; playing only once the device has started.
  Error start(InitiationReason reason);
  Error stop(TerminationReason reason);
  // At the natural end, before the stop: the device plays what it holds.
  void playOut();
  // After a stop: a user's pause (or the concurrency limit) is told to the
  // current track and its time kept.
  void markPause(TerminationReason reason);
  // A live current track skips the time it was paused.
  void resumeLiveTrack();

 private:
  void publishPause(TerminationReason reason);
  void publishResume(InitiationReason reason);

  Links mLinks;
  FrameQueue* mFrameQueue = nullptr;
  std::atomic<bool> mPlaying{false};
  SteadyTime mPauseTime = SteadyTime::min();
  // The frame queue's flush count at the last stop: a flush since then
  // makes what the device held from before it stale.
  uint64_t mFlushesAtStop = 0;
};

}  // namespace plenkor
