/*
 * Pins the FNV-1a hashes, their folds to fewer bits, and the comparison rules of
 * TrackQualityEntry. The hashes are checked against fixed numbers and against each other, with a
 * running value passed from call to call. The entries are compared directly and through a
 * std::set, whose notion of a duplicate follows from their ordering.
 */
#include "metrics/FnvHash.h"

#include <plenkor/TrackQualityEntry.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace plenkor {
namespace {

std::string twoHexDigits(uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof(text), "%02x", value);
  return text;
}

TEST(FnvHashTest, KnownValuesAndFolds) {
  struct Case {
    std::string text;
    uint32_t hash32;
    uint32_t hash16;
    uint32_t hash8;
  };
  // The 16-bit value is the upper half XOR the lower half. The 8-bit value folds the lower half
  // alone: "a" hashes to 0xE40C292C, and 0x29 ^ 0x2C is 5.
  const Case cases[] = {
      {"", 2166136261u, 7385u, 88u},
      {"a", 3826002220u, 0xE40Cu ^ 0x292Cu, 5u},
      {"abc", 440920331u, 62284u, 226u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: " + c.text);
    EXPECT_EQ(fnv1aHash32(c.text), c.hash32);
    EXPECT_EQ(fnv1aHash16(c.text), c.hash16);
    EXPECT_EQ(fnv1aHash8(c.text), c.hash8);
  }
  EXPECT_EQ(twoHexDigits(fnv1aHash8("a")), "05");
}

TEST(FnvHashTest, EveryByteCountsAndNothingElse) {
  // The length is given explicitly, as a plain literal would end at the zero byte.
  const std::string withNul("a\0b", 3);
  EXPECT_NE(fnv1aHash32(withNul), fnv1aHash32("a"));
  EXPECT_NE(fnv1aHash32(withNul), fnv1aHash32("ab"));
  EXPECT_EQ(fnv1aHash32(withNul), fnv1aBytes32(withNul.data(), 3, kFnvOffsetBasis32));
  // Chaining continues from the previous value.
  EXPECT_EQ(fnv1aBytes32("c", 1, fnv1aBytes32("ab", 2, kFnvOffsetBasis32)), fnv1aHash32("abc"));
  // Bytes above 127 are taken as unsigned.
  const std::string high("\xff", 1);
  EXPECT_EQ(fnv1aHash32(high), (kFnvOffsetBasis32 ^ 0xFFu) * kFnvMultiplier32);
  // With no bytes to read, the starting value comes back and the null pointer is not followed.
  EXPECT_EQ(fnv1aBytes32(nullptr, 0, 12345u), 12345u);
}

TEST(FnvHashTest, LowBitMask) {
  EXPECT_EQ(lowBitMask(0), 0u);
  EXPECT_EQ(lowBitMask(8), 255u);
  EXPECT_EQ(lowBitMask(16), 65535u);
  EXPECT_EQ(lowBitMask(31), 0x7FFFFFFFu);
}

TEST(TrackQualityEntryTest, EqualityUsesBothFieldsOrderOnlyTheUri) {
  const TrackQualityEntry low(1, "zeln://A");
  const TrackQualityEntry high(3, "zeln://A");
  EXPECT_FALSE(low == high);
  EXPECT_TRUE(low != high);
  EXPECT_FALSE(low < high);
  EXPECT_FALSE(high < low);
  EXPECT_TRUE(low == TrackQualityEntry(1, "zeln://A"));

  std::set<TrackQualityEntry> entries;
  entries.insert(low);
  // Neither entry is less than the other, so the set takes this one as a duplicate and keeps
  // quality 1.
  entries.insert(high);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->quality, 1);
  // Found and removed by its URI whatever the quality asked with.
  EXPECT_EQ(entries.count(TrackQualityEntry(7, "zeln://A")), 1u);
  EXPECT_EQ(entries.erase(TrackQualityEntry(9, "zeln://A")), 1u);
}

TEST(TrackQualityEntryTest, UrisCompareAsUnsignedBytes) {
  EXPECT_TRUE(TrackQualityEntry(0, "ab") < TrackQualityEntry(0, "abc"));
  EXPECT_FALSE(TrackQualityEntry(0, "abc") < TrackQualityEntry(0, "ab"));
  // 0x80 must sort after "z" (0x7A); as a signed char it would be -128 and sort first.
  EXPECT_TRUE(TrackQualityEntry(0, "z") < TrackQualityEntry(0, "\x80"));
  EXPECT_FALSE(TrackQualityEntry(0, "\xe4") < TrackQualityEntry(0, "a"));
  EXPECT_FALSE(TrackQualityEntry(0, "same") < TrackQualityEntry(0, "same"));
}

}  // namespace
}  // namespace plenkor
