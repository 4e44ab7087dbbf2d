// Stall begins and ends, the initial stall of a stream and the network-stall
// timer.
#include "audio/StallWatch.h"

#include "audio/AudioPipelineEvents.h"
#include "audio/DriverStallEvent.h"
#include "audio/FrameQueue.h"
#include "audio/TrackHandOff.h"
#include "core/Dispatcher.h"
#include "core/ThreadCheck.h"
#include "metrics/Metrics.h"

#include <string>

namespace plenkor {

StallWatch::StallWatch(TrackHandOff& handOff, int64_t networkStallTimeoutMs)
    : mHandOff(handOff),
      mNetworkStallMonitor(networkStallTimeoutMs),
      mStallPoster(Dispatcher::bind(
          Dispatcher::kMainThread,
          [this](SteadyTime time, bool starved, int64_t positionMs, int32_t sequenceId,
                 bool network) { onStallEvent(time, starved, positionMs, sequenceId, network); })) {
}

void StallWatch::onDriverStateChanged(bool starved, bool network) {
  // Only changes are reported; the main thread also sets the flag (when
  // playback stops), without an event.
  if (starved == mStalled.load()) return;
  // A queue emptied by a seek is no stall.
  if (starved && mFrameQueue->isSeekPending()) return;
  // The silence put in the device before it starts plays while nothing has
  // come yet: only a cycle that delivers frames ends a stall.
  if (!starved && !mRenderDelivered) return;
  mStalled = starved;
  mBeginPosted = starved;
  mStallPoster(systemClock().monotonic(), starved, mHandOff.getPlaybackPosition(),
               mHandOff.getCurrentTrackId(), network);
}

void StallWatch::onDeviceStuck() {
  // After a stop the flag says stalled with nothing told, so a device that
  // is started again and never takes a frame would otherwise be silence
  // nobody hears of.
  if (mBeginPosted.load() || mFrameQueue->isSeekPending()) return;
  mStalled = true;
  mBeginPosted = true;
  mStallPoster(systemClock().monotonic(), true, mHandOff.getPlaybackPosition(),
               mHandOff.getCurrentTrackId(), false);
}

void StallWatch::announceInitialStall(int32_t sequenceId) {
  AudioPipelineInitialPlayStallEvent::publish(sequenceId);
  mStallAnnounced = true;
  mStallAnnouncedId = sequenceId;
}

void StallWatch::onPlaybackStopped() {
  mStalled = true;
  mBeginPosted = false;
  // A stall ends with the playback it interrupted; the pause says so.
  mStallAnnounced = false;
  // A stopped pipeline cannot stall on the network; left armed, the timer
  // would report a stall long after the pause.
  mNetworkStallMonitor.stop();
}

void StallWatch::onStallEvent(SteadyTime time, bool starved, int64_t positionMs, int32_t sequenceId,
                              bool network) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, "Stall event handling must happen on main thread");
  // Audio flows again: the timer that bounds a network stall has nothing
  // left to bound, whichever track the stall belonged to.
  if (!starved) mNetworkStallMonitor.stop();
  if (!starved) {
    // Frames flow: the stall ends for the current track, or for the track a
    // stall was announced for when that is no longer current, so that an
    // announced stall always hears its end.
    const bool announced = mStallAnnounced;
    mStallAnnounced = false;
    if (mHandOff.current() && mHandOff.current()->getSequenceId() == sequenceId) {
      AudioPipelineStallEndEvent::publish(sequenceId, mHandOff.currentDuration(),
                                          mHandOff.current()->getPrebufferState(), time);
    } else if (announced) {
      AudioPipelineStallEndEvent::publish(mStallAnnouncedId, 0, std::string(), time);
    }
    return;
  }
  if (!mHandOff.current() || mHandOff.current()->getSequenceId() != sequenceId) return;
  if (mHandOff.holdsPlaybackFailure()) {
    // A dry cycle the device saw before the track's last frames were queued
    // (they went in as the failure arrived) ends nothing: they are heard
    // first, and the device running dry after them tells the failure.
    if (mFrameQueue->hasFramesToPlay()) return;
    // The last frame before the failure has been heard: no stall to wait
    // out, the failure ends the track.
    mHandOff.releaseHeldPlaybackFailure();
    return;
  }
  // The track's last packet is read: the device ran dry because its audio
  // ended, which is no stall.
  if (mHandOff.current()->isAtLastPacket()) return;
  AudioPipelineStallBeginEvent::publish(sequenceId, positionMs, time, network);
  mStallAnnounced = true;
  mStallAnnouncedId = sequenceId;
  mHandOff.current()->onStall();
  Metrics::report(DriverStallEvent(mHandOff.current()->getTrackURI().getScheme(), network));
  mNetworkStallMonitor.start();
}

}  // namespace plenkor
