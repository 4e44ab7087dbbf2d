// The format an audio device mixes in, as the device layer reports it.
#pragma once

#include <cstdint>

namespace plenkor {

// The wave-format header of the device's shared-mode mix format, reduced to
// the fields the output format is derived from. The device layer fills it.
struct DeviceMixFormat {
  // Format tags.
  static constexpr uint16_t kTagPcm = 0x0001;
  static constexpr uint16_t kTagIeeeFloat = 0x0003;
  // The extensible form: validBitsPerSample, channelMask and subFormat are
  // meaningful only with this tag.
  static constexpr uint16_t kTagExtensible = 0xFFFE;

  enum class SubFormat { kPcm, kIeeeFloat, kOther };

  uint16_t formatTag = kTagPcm;
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  // The container size of one sample.
  uint16_t bitsPerSample = 0;
  uint16_t validBitsPerSample = 0;
  // Speaker positions, one bit each: front left 0x1, front right 0x2, front
  // centre 0x4, low frequency 0x8, back left 0x10, back right 0x20, front
  // left/right of centre 0x40/0x80, back centre 0x100, side left/right
  // 0x200/0x400, top centre 0x800, then the top speakers.
  uint32_t channelMask = 0;
  SubFormat subFormat = SubFormat::kOther;
};

}  // namespace plenkor
