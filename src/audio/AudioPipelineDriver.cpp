// The driver's callbacks and output-format changes. Stalls are StallWatch's,
// the device capability DeviceAttributes'.
#include "audio/AudioPipeline.h"

#include "audio/FrameQueue.h"
#include "core/AnyArgs.h"
#include "core/Log.h"
#include "decode/AudioDriverEvents.h"
#include "tracks/Track.h"

#include <string>

namespace plenkor {

// Runs one render cycle: the queue fills the buffer in the device's format, and the stall watch
// then hears whether anything came out. The count returned is what the queue delivered, so a cycle
// with 0 frames is reported as an empty one.
uint32_t AudioPipeline::renderCallback(uint32_t frameCount, bool* flag, uint8_t** buffer,
                                       int32_t channelCount) {
  // Without a driver the queue gets a default-constructed format instead of a null dereference.
  const AudioDriver::RenderFormat device =
      mDriver ? mDriver->renderFormat() : AudioDriver::RenderFormat();
  const uint32_t delivered = mFrameQueue->read(frameCount, flag, buffer, channelCount,
                                               device.sampleRate, device.sampleFormat);
  mStallWatch.onRenderCycle(delivered > 0);
  return delivered;
}

void AudioPipeline::onDriverStateChanged(bool starved, bool network) {
  mStallWatch.onDriverStateChanged(starved, network);
}

void AudioPipeline::onDeviceStuck() { mStallWatch.onDeviceStuck(); }

void AudioPipeline::onAudioFormatChanged(const AnyArgs& /*values*/) {
  mHandOff.onOutputFormatChanged();
}

// Turns the loss of the output into a playback failure of the current track, with the output's
// name as the error's subject. With no current track the failure still goes out, under an empty
// key.
void AudioPipeline::onAudioDeviceLost(const AnyArgs& values) {
  const std::string output = std::get<0>(AudioDeviceLostEvent::read(values));
  const Track::Ptr& current = mHandOff.current();
  ENGINE_LOG(error) << "The audio output " << output << " is gone; the track playing to it fails";
  Error failure(Error::kAudioDeviceUnavailable);
  failure.setSubject(output);
  mHandOff.onPlaybackFailed(current ? TrackKey(current->getTrackURI()) : TrackKey(), failure);
}

}  // namespace plenkor
