// The driver's callbacks, output-format changes and the device capability
// folded into the audio attributes. Stalls are StallWatch's.
#include "audio/AudioPipeline.h"

#include "audio/AudioPipelineEvents.h"
#include "audio/FrameQueue.h"
#include "core/AnyArgs.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "tracks/TrackEvents.h"


namespace plenkor {

uint32_t AudioPipeline::renderCallback(uint32_t frameCount, bool* flag, uint8_t** buffer,
                                       int32_t channelCount) {
  const uint32_t delivered = mFrameQueue->read(frameCount, flag, buffer, channelCount);
  mStallWatch.onRenderCycle(delivered > 0);
  return delivered;
}

void AudioPipeline::onDriverStateChanged(bool starved, bool network) {
  mStallWatch.onDriverStateChanged(starved, network);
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
