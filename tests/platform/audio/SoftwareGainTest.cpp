/*
 * Checks that a gain is applied in place to raw sample bytes, read according to a mix format of
 * integer or floating-point samples. A helper takes the samples by value and returns the scaled
 * copy, so input and expected output stand side by side.
 */
#include "platform/audio/SoftwareGain.h"

#include "platform/audio/MixFormatTraits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace plenkor {
namespace {

template <typename Sample>
std::vector<Sample> scaled(std::vector<Sample> samples, const DeviceMixFormat& format, float gain) {
  // apply() counts frames, not samples: four stereo samples are 2 frames.
  SoftwareGain::apply(reinterpret_cast<uint8_t*>(samples.data()),
                      static_cast<uint32_t>(samples.size() / format.channels), format, gain);
  return samples;
}

TEST(SoftwareGain, ScalesEverySampleFormat) {
  const auto s16 = MixFormatTraits::makeExtensible(48000, 2, false, 16);
  // 32767 at half gain is 16383.5 and is expected as 16384, so results are rounded and not cut
  // off.
  EXPECT_EQ(scaled<int16_t>({1000, -1000, 32767, -32768}, s16, 0.5f),
            (std::vector<int16_t>{500, -500, 16384, -16384}));
  const auto s32 = MixFormatTraits::makeExtensible(48000, 2, false, 32);
  EXPECT_EQ(scaled<int32_t>({1 << 30, -(1 << 30)}, s32, 0.25f),
            (std::vector<int32_t>{1 << 28, -(1 << 28)}));
  const auto f32 = MixFormatTraits::makeExtensible(48000, 2, true, 32);
  EXPECT_EQ(scaled<float>({1.0f, -0.5f}, f32, 0.5f), (std::vector<float>{0.5f, -0.25f}));
  const auto f64 = MixFormatTraits::makeExtensible(48000, 1, true, 64);
  EXPECT_EQ(scaled<double>({0.8}, f64, 0.5f), (std::vector<double>{0.4}));
  auto u8 = MixFormatTraits::makeExtensible(48000, 2, false, 8);
  // Unsigned 8-bit samples swing around 128. 228 is 100 above it and becomes 128 + 50 = 178; 28 is
  // 100 below and becomes 78.
  EXPECT_EQ(scaled<uint8_t>({228, 28}, u8, 0.5f), (std::vector<uint8_t>{178, 78}));
}

TEST(SoftwareGain, FullVolumeLeavesTheBytesAndZeroSilences) {
  const auto f32 = MixFormatTraits::makeExtensible(48000, 2, true, 32);
  const std::vector<float> original{0.1f, 0.2f, -0.3f, 0.4f};
  EXPECT_EQ(scaled<float>(original, f32, 1.0f), original);
  EXPECT_EQ(scaled<float>(original, f32, 0.0f), std::vector<float>(4, 0.0f));
  const auto u8 = MixFormatTraits::makeExtensible(48000, 2, false, 8);
  // Silence in unsigned 8-bit audio is the midpoint 0x80, not 0.
  EXPECT_EQ(scaled<uint8_t>({200, 10}, u8, 0.0f), (std::vector<uint8_t>{0x80, 0x80}));
}

}  // namespace
}  // namespace plenkor
