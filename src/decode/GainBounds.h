// The range of the bass and treble gains.
#pragma once

#include <cstdint>

namespace plenkor {

// The gain limited to FrequencySettings::kMinGain..kMaxGain (-20 dB to
// +20 dB, in hundredths of a dB, both ends included).
int32_t clampGain(int32_t gain);

}  // namespace plenkor
