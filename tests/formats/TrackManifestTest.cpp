/*
 * Tests how a manifest finds fragments by time and by index, maps qualities to indexes, limits
 * variants by sample rate and keeps optional loudness values. Each test builds its own
 * ListManifest, a test double whose constructor fills in three one-second fragments, so no state
 * passes from one test to the next.
 */
#include "formats/TrackManifest.h"

#include "support/StreamingTestDoubles.h"

#include <gtest/gtest.h>

namespace plenkor {
namespace {

class ListManifest : public test::TestManifest {
 public:
  ListManifest() : TestManifest(0, 0, 0) {
    // The fragments lie back to back, 0-1000, 1000-2000 and 2000-3000 ms, so one's end is also the
    // next one's start.
    for (int32_t i = 0; i < 3; ++i) {
      FragmentLocator locator;
      locator.index = static_cast<uint32_t>(i);
      locator.startTimeMs = i * 1000;
      locator.endTimeMs = (i + 1) * 1000;
      mFragments.push_back(locator);
    }
  }
  void addVariant(uint32_t sampleRate) { mVariants.emplace_back(64000, sampleRate, "aac", 0); }
};

TEST(TrackManifestTest, FragmentAtATimeIsTheFirstEndingAtOrAfterIt) {
  ListManifest manifest;
  FragmentLocator found;
  ASSERT_TRUE(manifest.getFragmentAt(1000, 0, found));
  EXPECT_EQ(found.index, 0u);  // a time equal to an end selects that fragment
  ASSERT_TRUE(manifest.getFragmentAt(-5, 2, found));
  EXPECT_EQ(found.index, 0u);
  ASSERT_TRUE(manifest.getFragmentAt(2500, 0, found));
  EXPECT_EQ(found.index, 2u);
  // A marker: 3001 lies past the last end, 3000, and the failed lookup must leave the caller's
  // locator as it was.
  found.index = 77;
  EXPECT_FALSE(manifest.getFragmentAt(3001, 0, found));
  EXPECT_EQ(found.index, 77u);
  EXPECT_EQ(manifest.getFragment(1, 5).startTimeMs, 1000);
}

TEST(TrackManifestTest, QualityIndexAndVariantLimits) {
  ListManifest manifest;
  for (int32_t quality : {0, 1, 4, 9}) EXPECT_EQ(manifest.getQualityIndex(quality), 0);
  EXPECT_EQ(manifest.getQualityIndex(2), 1);
  EXPECT_EQ(manifest.getQualityIndex(3), 2);
  EXPECT_EQ(manifest.getMaxVariantIndex(48000, true), 0u);
  for (uint32_t rate : {44100u, 44100u}) manifest.addVariant(rate);
  EXPECT_EQ(manifest.getMaxVariantIndex(0, true), 1u);
  // The rates are now 44100 three times, 48000 and 96000. A limit of 48000 gives index 3 and one
  // of 44100 gives index 2, the last of the equal rates; with false the limit is ignored and the
  // last index, 4, comes back.
  for (uint32_t rate : {44100u, 48000u, 96000u}) manifest.addVariant(rate);
  EXPECT_EQ(manifest.getMaxVariantIndex(48000, true), 3u);
  EXPECT_EQ(manifest.getMaxVariantIndex(44100, true), 2u);
  EXPECT_EQ(manifest.getMaxVariantIndex(44100, false), 4u);
  EXPECT_EQ(TrackManifest::Variant(1, 1, "aac", 7).getBitDepth(), 16u);
  EXPECT_EQ(TrackManifest::Variant(1, 1, "flac", 8).getBitDepth(), 24u);
}

TEST(TrackManifestTest, LoudnessValuesCanBeSetAndCleared) {
  ListManifest manifest;
  EXPECT_FALSE(manifest.getProgramLoudness());
  EXPECT_FALSE(manifest.getAnchorLoudness());
  manifest.setProgramLoudness(-9.5);
  manifest.setAnchorLoudness(-11.0);
  EXPECT_EQ(manifest.getProgramLoudness(), -9.5);
  EXPECT_EQ(manifest.getAnchorLoudness(), -11.0);
  manifest.setProgramLoudness(std::nullopt);
  EXPECT_FALSE(manifest.getProgramLoudness());
  EXPECT_EQ(manifest.getHighestQuality(), 0);
}

}  // namespace
}  // namespace plenkor
