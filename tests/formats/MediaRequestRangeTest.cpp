// The byte-range arithmetic every road's requests share: positive offsets
// for files of 2 GiB and more, no empty range ever asked for, and the last
// range of a download cut to the file's end.
#include "formats/MediaRequest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {
namespace {

constexpr uint64_t kTwoGiB = uint64_t{1} << 31;
constexpr uint64_t kFetch = 13631488;  // 13 MiB

TEST(MediaRequestRangeTest, RangeValuesStayPositiveAndInclusivePastTwoAndFourGiB) {
  struct Case {
    uint64_t first;
    uint64_t length;
    const char* value;
  };
  const Case cases[] = {
      {0, 1, "bytes=0-0"},
      {0, kFetch, "bytes=0-13631487"},
      {kTwoGiB - 1, 2, "bytes=2147483647-2147483648"},
      {kTwoGiB, kFetch, "bytes=2147483648-2161115135"},
      {(uint64_t{1} << 32) - 10, 20, "bytes=4294967286-4294967305"},
      {uint64_t{5} << 30, 1, "bytes=5368709120-5368709120"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> value = byteRangeValue(c.first, c.length);
    ASSERT_TRUE(value) << c.value;
    EXPECT_EQ(*value, c.value);
  }
  // No request may ask for nothing: the empty range of a finished download.
  EXPECT_FALSE(byteRangeValue(2402264, 0));
  EXPECT_FALSE(byteRangeValue(kTwoGiB + 5, 0));
}

TEST(MediaRequestRangeTest, NextLengthCutsTheLastRangeAndEndsAtTheFileEnd) {
  struct Case {
    const char* name;
    uint64_t requested;
    uint64_t size;
    uint64_t length;
  };
  const uint64_t big = (uint64_t{3} << 30) + 12345;  // 3 GiB and a bit
  const Case cases[] = {
      {"unknown size", 0, 0, kFetch},
      {"unknown size far in", kTwoGiB + 1, 0, kFetch},
      {"whole ranges first", 0, 20000000, kFetch},
      {"the rest of a small file", kFetch, 20000000, 20000000 - kFetch},
      {"everything asked for", 2402264, 2402264, 0},
      {"past the end", 2402265, 2402264, 0},
      {"whole range past 2 GiB", kTwoGiB, big, kFetch},
      {"the rest past 2 GiB", big - 1000, big, 1000},
      {"a 3 GiB file asked for whole", big, big, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nextRangeLength(c.requested, c.size, kFetch), c.length) << c.name;
  }
}

TEST(MediaRequestRangeTest, LocatorRangesAreSentAsTheLocatorNamesThem) {
  FragmentLocator locator;
  locator.uri = URI("https://127.0.0.1/file.m4a");
  locator.rangeStart = kTwoGiB + 100;
  locator.rangeEnd = kTwoGiB + 199;
  const Http::Request request = createMediaRequest(locator);
  bool found = false;
  for (const auto& header : request.headers()) {
    if (header.first != "Range") continue;
    found = true;
    EXPECT_EQ(header.second, "bytes=2147483748-2147483847");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace plenkor
