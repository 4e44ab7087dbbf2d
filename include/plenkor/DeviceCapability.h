// What the audio output device can play.
#pragma once

#include <plenkor/Export.h>

#include <cstdint>

namespace plenkor {

struct DeviceCapability {
  // The device can play the highest-resolution qualities.
  bool supportsUHD = false;
  uint16_t maxBitDepth = 0;
  // Hz.
  uint32_t maxSampleRate = 0;
};

// Every field, in declaration order.
PLENKOR_EXPORT bool operator==(const DeviceCapability& lhs, const DeviceCapability& rhs);
PLENKOR_EXPORT bool operator!=(const DeviceCapability& lhs, const DeviceCapability& rhs);

}  // namespace plenkor
