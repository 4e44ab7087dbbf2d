// Starting and stopping playback, its RESUME and PAUSE events, and the pause
// time a live track resumes from.
#include "audio/PlayPauseState.h"

#include "audio/AudioPipelineEvents.h"
#include "audio/FrameQueue.h"
#include "audio/StallWatch.h"
#include "audio/TrackHandOff.h"
#include "core/Dispatcher.h"
#include "core/ThreadCheck.h"
#include "decode/AudioDriver.h"
#include "services/StreamingStatusUpdate.h"
#include "tracks/PlayQueue.h"

#include <chrono>
#include <optional>

namespace plenkor {

PlayPauseState::PlayPauseState(Links links) : mLinks(links) {}

Error PlayPauseState::start(InitiationReason reason) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Starting the audio pipeline must happen on main thread");
  TrackHandOff& handOff = mLinks.handOff;
  if (reason != PlaybackReasons::kRemoteStreamTerminated)
    handOff.updateStreamingStatus(StreamingStatusUpdate::kPlay, true);
  if (handOff.current()) mFrameQueue->setResumePending();
  int32_t initialStallId = 0;
  if (mLinks.stalls.isStalled()) {
    const int32_t id = handOff.sequenceIdToPlay();
    // Nothing rendered yet: a stream waits for its first fragments; a local
    // file's frames are read at once, and a host would hear a stall that
    // never happened.
    if (id != 0 && !handOff.startsWithStoredAudio()) initialStallId = id;
    // Frames ready before the device starts.
    if (mLinks.stalls.isStalled() && handOff.current() && handOff.current()->isInitialized())
      handOff.produce(false);
  }
  if (!mLinks.driver) return Error(Error::kAudioDriverFailure);
  if (mFrameQueue && mFrameQueue->flushGeneration() != mFlushesAtStop) mLinks.driver->discardHeld();
  const Error started = mLinks.driver->start();
  // A device that does not start renders nothing: the failure is reported,
  // never a stall that would not end.
  if (started.isError()) return started;
  if (initialStallId != 0) mLinks.stalls.announceInitialStall(initialStallId);
  const std::optional<AudioDriver::AudioFormat> format = handOff.outputFormat();
  if (!format) return Error(Error::kAudioDriverFailure);
  mLinks.playQueue.settings().setAudioOutputFormat(*format);
  mPlaying = true;
  publishResume(reason);
  mLinks.stalls.startTimer();
  return Error(Error::kNoError);
}

Error PlayPauseState::stop(TerminationReason reason) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Stopping the audio pipeline must happen on main thread");
  mPlaying = false;
  publishPause(reason);
  mLinks.stalls.onPlaybackStopped();
  if (mFrameQueue) mFlushesAtStop = mFrameQueue->flushGeneration();
  return mLinks.driver ? mLinks.driver->stop() : Error(Error::kAudioDriverFailure);
}

void PlayPauseState::playOut() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Stopping the audio pipeline must happen on main thread");
  if (mLinks.driver) mLinks.driver->playOut();
}

void PlayPauseState::publishResume(InitiationReason reason) {
  const TrackHandOff& handOff = mLinks.handOff;
  AudioPipelineResumeEvent::publish(handOff.getCurrentTrackId(), handOff.getPlaybackPosition(),
                                    handOff.current() ? handOff.current()->isLocal() : false,
                                    reason);
}

void PlayPauseState::publishPause(TerminationReason reason) {
  TrackHandOff& handOff = mLinks.handOff;
  AudioPipelinePauseEvent::publish(handOff.getCurrentTrackId(), handOff.getPlaybackPosition(),
                                   handOff.current() ? handOff.current()->isLocal() : false, reason,
                                   handOff.currentDuration(), systemClock().monotonic(),
                                   handOff.current());
  if (reason == PlaybackReasons::kEndOfSequence)
    handOff.updateStreamingStatus(StreamingStatusUpdate::kStop, false);
}

void PlayPauseState::markPause(TerminationReason reason) {
  const TrackHandOff& handOff = mLinks.handOff;
  if (!handOff.current()) return;
  if (reason != PlaybackReasons::kUserPaused && reason != PlaybackReasons::kConcurrencyLimitReached)
    return;
  mPauseTime = systemClock().monotonic();
  handOff.current()->notifyPaused();
}

void PlayPauseState::resumeLiveTrack() {
  if (mPauseTime == SteadyTime::min()) return;
  const int64_t elapsedMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(systemClock().monotonic() - mPauseTime)
          .count() /
      1000000;
  const int64_t target = elapsedMs + mLinks.handOff.getPlaybackPosition();
  mLinks.handOff.releaseHeldPlaybackFailure();
  mFrameQueue->flushTo(static_cast<int32_t>(target));
  mLinks.handOff.current()->resume(target);
  // Used once: a later resume without a pause in between must not jump again.
  mPauseTime = SteadyTime::min();
}

}  // namespace plenkor
