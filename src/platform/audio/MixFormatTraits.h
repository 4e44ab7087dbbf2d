// What the device layer needs to know about a mix format to move its bytes.
#pragma once

#include "platform/audio/DeviceMixFormat.h"

#include <cstdint>

namespace plenkor {

class MixFormatTraits {
 public:
  enum class SampleKind {
    kUnsigned8,
    kSigned16,
    kSigned24,
    kSigned32,
    kFloat32,
    kFloat64,
    kUnknown
  };

  static SampleKind sampleKindOf(const DeviceMixFormat& format);
  // Bytes of one frame (every channel's sample); 0 for an unusable format.
  static uint32_t bytesPerFrame(const DeviceMixFormat& format);
  // The byte every sample of silence is made of.
  static uint8_t silenceByte(const DeviceMixFormat& format);
  // The usual speaker positions of a channel count (stereo: front left and right).
  static uint32_t defaultSpeakerMask(uint16_t channels);
  // An extensible mix format: float or integer samples of the container size.
  static DeviceMixFormat makeExtensible(uint32_t sampleRate, uint16_t channels, bool isFloat,
                                        uint16_t bitsPerSample);
  static bool equal(const DeviceMixFormat& lhs, const DeviceMixFormat& rhs);
};

}  // namespace plenkor
