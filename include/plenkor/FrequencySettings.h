// The bass or the treble control as the host sees it.
#pragma once

#include <cstdint>

namespace plenkor {

struct FrequencySettings {
  // Bass and treble gains are limited to this range, in hundredths of a dB.
  static constexpr int16_t kMinGain = -2000;
  static constexpr int16_t kMaxGain = 2000;

  FrequencySettings() = default;
  // The gain is stored as given: callers clamp it first (clampGain).
  explicit FrequencySettings(int16_t gainValue) : gain(gainValue) {}

  int16_t gain = 0;  // hundredths of a dB
  int16_t minGain = kMinGain;
  int16_t maxGain = kMaxGain;
};

}  // namespace plenkor
