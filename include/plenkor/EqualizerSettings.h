// The equaliser as the host sees it.
#pragma once

#include <plenkor/EqualizerBand.h>

#include <cstdint>
#include <vector>

namespace plenkor {

struct EqualizerSettings {
  // Band gains are limited to this range, in hundredths of a dB; values out
  // of range are clamped, not refused.
  static constexpr int16_t kMinBandGain = -1500;
  static constexpr int16_t kMaxBandGain = 1500;

  // Ascending frequency; each band's bandIndex is its position.
  std::vector<EqualizerBand> bands;
  // The preset the bands came from: 0 five bands, 1 ten bands, any other
  // value no bands.
  int32_t bandLayout = -1;
  int16_t minGain = kMinBandGain;
  int16_t maxGain = kMaxBandGain;
};

}  // namespace plenkor
