// The streaming quality the host asks for.
#pragma once

#include <cstdint>

namespace plenkor {

// Passed unchanged to the current track and the play queue; the streaming
// prebuffer controllers choose how they select bitrates from it.
enum class QualitySetting : int32_t {
  kAdaptive = 0,
  kFixedBitrate = 1,
  kBufferOccupancy = 2,
  kFixedBitrateAlternate = 3,
};

}  // namespace plenkor
