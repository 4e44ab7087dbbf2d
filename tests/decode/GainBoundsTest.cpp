/*
 * Pins the gain limits of -2000 and 2000 in both places that state them, the clamp function and
 * the bounds a FrequencySettings object carries, so that changing one alone fails here.
 */
#include "decode/GainBounds.h"

#include <plenkor/FrequencySettings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>

namespace plenkor {
namespace {

TEST(GainBoundsTest, ClampGainKeepsTheRangeWithBothEndsIncluded) {
  // The two int32_t extremes catch a clamp that negates or offsets its argument before comparing,
  // which would overflow.
  const std::pair<int32_t, int32_t> cases[] = {
      {2000, 2000},
      {2001, 2000},
      {-2000, -2000},
      {-2001, -2000},
      {0, 0},
      {350, 350},
      {std::numeric_limits<int32_t>::max(), 2000},
      {std::numeric_limits<int32_t>::min(), -2000},
  };
  for (const auto& [gain, expected] : cases) {
    EXPECT_EQ(clampGain(gain), expected) << gain;
  }
}

TEST(GainBoundsTest, FrequencySettingsCarriesTheGainWithTheBounds) {
  const FrequencySettings bass(150);
  EXPECT_EQ(bass.gain, 150);
  EXPECT_EQ(bass.minGain, -2000);
  EXPECT_EQ(bass.maxGain, 2000);

  const FrequencySettings flat;
  EXPECT_EQ(flat.gain, 0);
  EXPECT_EQ(flat.minGain, -2000);
  EXPECT_EQ(flat.maxGain, 2000);
}

}  // namespace
}  // namespace plenkor
