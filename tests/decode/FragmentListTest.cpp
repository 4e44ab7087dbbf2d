#include "decode/FragmentList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace plenkor {
namespace {

FragmentLocator locatorOf(const std::string& uri, const std::string& keyUri,
                          const std::string& keyIv, int64_t startMs) {
  FragmentLocator locator;
  locator.uri = uri.empty() ? URI() : URI(uri);
  locator.trackUri = URI("hlsurl://cdn.invalid/track-1");
  locator.keyUri = keyUri.empty() ? URI() : URI(keyUri);
  locator.keyIv = keyIv;
  locator.startTimeMs = startMs;
  locator.endTimeMs = startMs + 4000;
  locator.rangeStart = static_cast<uint64_t>(startMs) * 3;
  locator.rangeEnd = locator.rangeStart + 99;
  locator.index = static_cast<uint32_t>(startMs / 4000);
  locator.representationIndex = 2;
  locator.quality = 5;
  locator.firstPacketPts = startMs + 7;
  locator.defaultKeyId = "0123456789abcdef";
  // Now and then a fragment after a discontinuity.
  locator.startsAfresh = startMs % 12000 == 0 && startMs != 0;
  locator.initialization = static_cast<uint32_t>(startMs / 12000);
  return locator;
}

void expectSameLocator(const FragmentLocator& got, const FragmentLocator& want) {
  EXPECT_EQ(got.uri.toString(), want.uri.toString());
  EXPECT_EQ(got.uri.isEmpty(), want.uri.isEmpty());
  EXPECT_EQ(got.startTimeMs, want.startTimeMs);
  EXPECT_EQ(got.endTimeMs, want.endTimeMs);
  EXPECT_EQ(got.rangeStart, want.rangeStart);
  EXPECT_EQ(got.rangeEnd, want.rangeEnd);
  EXPECT_EQ(got.index, want.index);
  EXPECT_EQ(got.representationIndex, want.representationIndex);
  EXPECT_EQ(got.quality, want.quality);
  EXPECT_EQ(got.trackUri, want.trackUri);
  EXPECT_EQ(got.firstPacketPts, want.firstPacketPts);
  EXPECT_EQ(got.defaultKeyId, want.defaultKeyId);
  EXPECT_EQ(got.keyUri.toString(), want.keyUri.toString());
  EXPECT_EQ(got.keyUri.isEmpty(), want.keyUri.isEmpty());
  EXPECT_EQ(got.keyIv, want.keyIv);
  EXPECT_EQ(got.startsAfresh, want.startsAfresh);
  EXPECT_EQ(got.initialization, want.initialization);
}

// Every field comes back as it went in, whatever the rows before it share:
// addresses in one directory, in directories that take turns, with a "/"
// in their query, without a directory; keys that rotate, come back, stop;
// IVs given once or per segment, with zero bytes in them.
TEST(FragmentListTest, EveryLocatorReadsBackAsItWasAdded) {
  const std::string iv1("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16);
  const std::string iv2("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\2", 16);
  const std::vector<FragmentLocator> added = {
      locatorOf("https://cdn.invalid/a/seg-0.ts", "https://keys.invalid/k1", iv1, 0),
      locatorOf("https://cdn.invalid/a/seg-1.ts", "https://keys.invalid/k1", iv2, 4000),
      locatorOf("https://cdn.invalid/a/seg-2.ts", "https://keys.invalid/k1", iv2, 8000),
      locatorOf("https://cdn.invalid/b/seg-3.ts", "https://keys.invalid/k2", iv2, 12000),
      locatorOf("https://cdn.invalid/a/seg-4.ts", "https://keys.invalid/k1", iv1, 16000),
      locatorOf("https://cdn.invalid/a/seg-5.ts?token=x/y&sig=z", "", "", 20000),
      locatorOf("https://cdn.invalid", "", "", 24000),
      locatorOf("https://cdn.invalid/a/", "", "", 28000),
      locatorOf("", "", "", 32000),
      locatorOf("file:///tmp/media/seg-9.mp4", "", "", 36000),
  };
  FragmentList list;
  for (const FragmentLocator& locator : added) list.push_back(locator);
  ASSERT_EQ(list.size(), added.size());
  for (size_t i = 0; i < added.size(); ++i) {
    SCOPED_TRACE(i);
    expectSameLocator(list[i], added[i]);
    EXPECT_EQ(list.startTimeMs(i), added[i].startTimeMs);
    EXPECT_EQ(list.endTimeMs(i), added[i].endTimeMs);
  }
  size_t walked = 0;
  for (const FragmentLocator& locator : list) expectSameLocator(locator, added[walked++]);
  EXPECT_EQ(walked, added.size());
  expectSameLocator(list.front(), added.front());
  expectSameLocator(list.back(), added.back());
}

// Rewriting a row touches that row alone, the shared values of its
// neighbours among them.
TEST(FragmentListTest, ChangesReachOnlyTheRowChanged) {
  FragmentList list(
      std::vector<FragmentLocator>{locatorOf("https://cdn.invalid/a/0.m4s", "", "", 0),
                                   locatorOf("https://cdn.invalid/a/1.m4s", "", "", 4000),
                                   locatorOf("https://cdn.invalid/a/2.m4s", "", "", 8000)});
  list.setTimes(1, 4100, 7900);
  EXPECT_EQ(list[1].startTimeMs, 4100);
  EXPECT_EQ(list[1].endTimeMs, 7900);

  FragmentLocator replaced = locatorOf("https://other.invalid/z/9.m4s", "", "", 8000);
  replaced.quality = 9;
  replaced.trackUri = URI("hlsurl://cdn.invalid/track-2");
  list.set(2, replaced);
  expectSameLocator(list[2], replaced);
  expectSameLocator(list[0], locatorOf("https://cdn.invalid/a/0.m4s", "", "", 0));
  EXPECT_EQ(list[1].quality, 5);
  EXPECT_EQ(list[1].uri.toString(), "https://cdn.invalid/a/1.m4s");

  list.truncate(5);
  EXPECT_EQ(list.size(), 3u);
  list.truncate(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.back().uri.toString(), "https://cdn.invalid/a/0.m4s");
  list.push_back(locatorOf("https://cdn.invalid/a/1.m4s", "", "", 4000));
  EXPECT_EQ(list.back().uri.toString(), "https://cdn.invalid/a/1.m4s");
}

// The values most lists leave out (byte ranges, first packets, indices that
// are not positions, IVs) may first appear on any row, go back to nothing,
// and be rewritten: each row keeps its own. IVs that are a segment number
// and IVs that are not read back alike.
TEST(FragmentListTest, ValuesFirstGivenOnALaterRowKeepEveryRowsOwn) {
  const std::string counting("\0\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\xff", 16);
  const std::string high("\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\0", 16);
  const std::string zero(16, '\0');
  struct Case {
    const char* name;
    std::function<void(FragmentLocator&)> change;
  };
  const Case cases[] = {
      {"range", [](FragmentLocator& l) { l.rangeStart = 10, l.rangeEnd = 19; }},
      {"first packet", [](FragmentLocator& l) { l.firstPacketPts = -5; }},
      {"index", [](FragmentLocator& l) { l.index = 77; }},
      {"counting iv", [&](FragmentLocator& l) { l.keyIv = counting; }},
      {"iv past 64 bits", [&](FragmentLocator& l) { l.keyIv = high; }},
      {"zero iv", [&](FragmentLocator& l) { l.keyIv = zero; }},
      {"short iv", [](FragmentLocator& l) { l.keyIv = std::string("\0\x02", 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FragmentLocator> added;
    for (int i = 0; i < 5; ++i) {
      FragmentLocator locator;
      locator.uri = URI("https://cdn.invalid/a/" + std::to_string(i) + ".m4s");
      locator.startTimeMs = i * 1000;
      locator.endTimeMs = i * 1000 + 1000;
      locator.index = static_cast<uint32_t>(i);
      if (i == 2 || i == 3) c.change(locator);
      added.push_back(locator);
    }
    FragmentList list(added);
    for (size_t i = 0; i < added.size(); ++i) {
      SCOPED_TRACE(i);
      expectSameLocator(list[i], added[i]);
    }
    // Rewriting a row that had nothing, then cutting the rows that had it.
    c.change(added[0]);
    list.set(0, added[0]);
    list.truncate(2);
    list.push_back(added[4]);
    expectSameLocator(list[0], added[0]);
    expectSameLocator(list[1], added[1]);
    expectSameLocator(list[2], added[4]);
  }
}

// The fragments of a rule keep nothing of their own: their times and
// addresses are the rule's (all 64 bits of a time), the values they share
// are the locator the list was given, a time set to differ is kept for that
// fragment alone, rows pushed after them follow them (with their own
// address, or the rule's at their index), and a fragment set with its own
// address afterwards keeps that one.
constexpr int64_t kRuleStarts[4] = {0, 2000, (int64_t{1} << 32) + 5, INT64_MAX - 2000};

TEST(FragmentListTest, FragmentsOfARuleAreMadeWhenRead) {
  struct Rule : FragmentRule {
    size_t count() const override { return 4; }
    int64_t startTimeMs(size_t index) const override { return kRuleStarts[index]; }
    int64_t endTimeMs(size_t index) const override { return kRuleStarts[index] + 2000; }
    URI address(size_t index) const override {
      return URI("https://cdn.invalid/t/" + std::to_string(index) + "-" +
                 std::to_string(index < 4 ? kRuleStarts[index] : -1) + ".m4s");
    }
  };
  FragmentLocator shared;
  shared.trackUri = URI("dashurl://cdn.invalid/track-1");
  shared.keyUri = URI("https://keys.invalid/k1");
  shared.defaultKeyId = "key-1";
  shared.representationIndex = 2;
  shared.quality = 6;
  const auto want = [&shared](size_t i) {
    FragmentLocator locator = shared;
    locator.index = static_cast<uint32_t>(i);
    locator.startTimeMs = kRuleStarts[i];
    locator.endTimeMs = kRuleStarts[i] + 2000;
    locator.uri = URI("https://cdn.invalid/t/" + std::to_string(i) + "-" +
                      std::to_string(kRuleStarts[i]) + ".m4s");
    return locator;
  };
  FragmentList list;
  EXPECT_THROW(list.pushByRule(locatorOf("", "", "", 0)), std::logic_error);
  // Its own address, times, range and IV are not the fragments'.
  FragmentLocator given = locatorOf("https://ignored.invalid/x.m4s", "", "iv", 77);
  given.trackUri = shared.trackUri;
  given.keyUri = shared.keyUri;
  given.defaultKeyId = shared.defaultKeyId;
  given.representationIndex = shared.representationIndex;
  given.quality = shared.quality;
  list.assignRule(std::make_shared<Rule>(), given);
  ASSERT_EQ(list.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    expectSameLocator(list[i], want(i));
    EXPECT_EQ(list.startTimeMs(i), kRuleStarts[i]);
  }

  list.setTimes(1, 2100, 3900);
  EXPECT_EQ(list[1].startTimeMs, 2100);
  EXPECT_EQ(list.endTimeMs(1), 3900);
  expectSameLocator(list[2], want(2));
  list.setTimes(1, 2000, 4000);
  expectSameLocator(list[1], want(1));

  FragmentLocator own = locatorOf("https://cdn.invalid/own/4.m4s", "", "", 16000);
  list.push_back(own);
  FragmentLocator byRule = own;
  byRule.index = 5;
  list.pushByRule(byRule);
  ASSERT_EQ(list.size(), 6u);
  expectSameLocator(list[4], own);
  EXPECT_EQ(list[5].uri.toString(), "https://cdn.invalid/t/5--1.m4s");
  EXPECT_EQ(list.back().index, 5u);

  const FragmentList copy = list;
  EXPECT_EQ(copy[3].uri.toString(), list[3].uri.toString());
  list.truncate(3);
  ASSERT_EQ(list.size(), 3u);
  expectSameLocator(list.back(), want(2));
  EXPECT_EQ(copy.size(), 6u);

  list.setTimes(2, 1, 2);
  list.set(1, locatorOf("https://cdn.invalid/own/1.m4s", "", "", 0));
  EXPECT_EQ(list[1].uri.toString(), "https://cdn.invalid/own/1.m4s");
  expectSameLocator(list[0], want(0));
  EXPECT_EQ(list[2].uri.toString(), want(2).uri.toString());
  EXPECT_EQ(list[2].startTimeMs, 1);
  EXPECT_EQ(list[2].endTimeMs, 2);
}

TEST(FragmentListTest, AnIndexOutsideTheListIsRefused) {
  FragmentList list;
  EXPECT_THROW(list.at(0), std::out_of_range);
  EXPECT_THROW(list.setTimes(0, 0, 1), std::out_of_range);
  list.push_back(locatorOf("https://cdn.invalid/a/0.m4s", "", "", 0));
  EXPECT_NO_THROW(list.at(0));
  EXPECT_THROW(list.at(1), std::out_of_range);
  EXPECT_THROW(list.set(1, FragmentLocator()), std::out_of_range);
}

}  // namespace
}  // namespace plenkor
