/*
 * Limits a gain to the permitted range, turning values outside it into the nearest end.
 */
#include "decode/GainBounds.h"

#include <plenkor/FrequencySettings.h>

#include <algorithm>

namespace plenkor {

int32_t clampGain(int32_t gain) {
  return std::clamp<int32_t>(gain, FrequencySettings::kMinGain, FrequencySettings::kMaxGain);
}

}  // namespace plenkor
