// One band of the equaliser.
#pragma once

#include <cstdint>

namespace plenkor {

struct EqualizerBand {
  int16_t frequency = 0;  // centre, Hz
  int16_t gain = 0;       // hundredths of a dB
  float width = 0.0f;     // Hz
  // Position of the band in its list, from 0.
  int8_t bandIndex = 0;
};

}  // namespace plenkor
