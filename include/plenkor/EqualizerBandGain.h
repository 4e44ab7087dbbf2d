// One entry of an equaliser change list.
#pragma once

#include <cstdint>

namespace plenkor {

struct EqualizerBandGain {
  int16_t gain = 0;  // hundredths of a dB
  // The band to change; a negative or too large index names no band.
  int8_t bandIndex = 0;
};

}  // namespace plenkor
