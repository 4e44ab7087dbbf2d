// The driver's callbacks, stalls, output-format changes and the device
// capability folded into the audio attributes.
#include "audio/AudioPipeline.h"

#include "audio/AudioPipelineEvents.h"
#include "audio/DriverStallEvent.h"
#include "audio/FrameQueue.h"
#include "core/AnyArgs.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "metrics/Metrics.h"
#include "tracks/TrackEvents.h"


namespace plenkor {

uint32_t AudioPipeline::renderCallback(uint32_t frameCount, bool* flag, uint8_t** buffer,
                                       int32_t channelCount) {
  const uint32_t delivered = mFrameQueue->read(frameCount, flag, buffer, channelCount);
  mRenderDelivered = delivered > 0;
  return delivered;
}

void AudioPipeline::onDriverStateChanged(bool starved, bool network) {
  // Only changes are reported; the main thread also sets the flag (when
  // playback stops), without an event.
  if (starved == mStalled.load()) return;
  // A queue emptied by a seek is no stall.
  if (starved && mFrameQueue->isSeekPending()) return;
  // The silence put in the device before it starts plays while nothing has
  // come yet: only a cycle that delivers frames ends a stall.
  if (!starved && !mRenderDelivered) return;
  mStalled = starved;
  mStallPoster(MonotonicClock::Clock::now(), starved, getPlaybackPosition(), getCurrentTrackId(),
               network);
}

void AudioPipeline::onStallEvent(SteadyTime time, bool starved, int64_t positionMs,
                                 int32_t sequenceId, bool network) {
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

void AudioPipeline::onAudioFormatChanged(const AnyArgs& /*values*/) {
  mHandOff.onOutputFormatChanged();
}

void AudioPipeline::updateDeviceCapability(const DeviceCapability& capability) {
  SnapshotRefresh refresh(*this);
  if (mDeviceCapability && *mDeviceCapability == capability) return;
  ENGINE_LOG(info) << "Device capability updated: maxBitDepth: " << capability.maxBitDepth
                   << ", maxSampleRate: " << capability.maxSampleRate
                   << ", supportsUHD: " << (capability.supportsUHD ? "true" : "false");
  mDeviceCapability = capability;
  // A host that queries the capability on hearing the change must read the new one.
  refreshSnapshot();
  publishAttributesOfCurrentTrack(mHandOff.currentAudioAttributes(),
                                  TrackKey(mHandOff.currentTrackUri()));
}

void AudioPipeline::onTrackAudioAttributesChanged(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "accessing the current track's track key needs to happen on the main thread");
  SnapshotRefresh refresh(*this);
  const auto [attributes, key] = TrackAudioAttributesChangedEvent::read(values);
  publishAttributesOfCurrentTrack(attributes, key);
}

void AudioPipeline::publishAttributesOfCurrentTrack(AudioAttributes attributes, const TrackKey& key) {
  if (key.getSequenceId() != mHandOff.currentTrackUri().getSequenceId()) return;
  if (mDeviceCapability) {
    attributes.deviceCapability = *mDeviceCapability;
  } else {
    ENGINE_LOG(warning) << "Unable to detect device capability. Returning default.";
    attributes.deviceCapability = DeviceCapability();
  }
  AudioPipelineAudioAttributesChangedMidPlaybackEvent::publish(attributes);
}

}  // namespace plenkor
