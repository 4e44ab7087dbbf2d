// The session volume as a factor on the samples a client plays. The bytes
// the engine wrote stay exact at full volume: a factor of 1 touches nothing.
#pragma once

#include "platform/audio/DeviceMixFormat.h"

#include <cstdint>

namespace plenkor {

class SoftwareGain {
 public:
  // Scales `frames` frames in place; allocates nothing.
  static void apply(uint8_t* data, uint32_t frames, const DeviceMixFormat& format, float gain);
  // Writes `frames` frames of silence.
  static void silence(uint8_t* data, uint32_t frames, const DeviceMixFormat& format);
};

}  // namespace plenkor
