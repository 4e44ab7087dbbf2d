// The driver's callbacks and output-format changes. Stalls are StallWatch's,
// the device capability DeviceAttributes'.
#include "audio/AudioPipeline.h"

#include "audio/FrameQueue.h"
#include "core/AnyArgs.h"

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

}  // namespace plenkor
