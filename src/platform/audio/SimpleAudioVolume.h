// The master volume and mute of an audio session.
#pragma once

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/AudioResult.h"

namespace plenkor {

class SimpleAudioVolume {
 public:
  virtual ~SimpleAudioVolume() = default;

  // level from 0.0 to 1.0; anything else (NaN included) is refused with an
  // invalid-argument result. context travels with the change notification.
  virtual AudioResult setMasterVolume(float level, const AudioEventContext* context) = 0;
  virtual AudioResult getMasterVolume(float& level) = 0;
  virtual AudioResult setMute(bool muted, const AudioEventContext* context) = 0;
  virtual AudioResult getMute(bool& muted) = 0;
};

}  // namespace plenkor
