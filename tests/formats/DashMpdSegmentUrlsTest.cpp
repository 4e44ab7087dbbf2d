// The URL arrays of plain segment lists: URLs kept packed during a parse,
// stored at the lists' final sizes, released however the array was made.
#include "formats/DashMpdSegmentUrls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace plenkor::mpd {
namespace {

std::string segmentUrlText(char list, uint32_t index) {
  return std::string(1, list) + "/segment-" + std::to_string(index) + ".m4s";
}

bool isClearedFrom(const char (&field)[513], size_t from) {
  return std::all_of(field + from, field + sizeof(field), [](char c) { return c == '\0'; });
}

// Releases the list's array at the end of a test, whatever it asserted.
struct UrlArrayReleaser {
  MpdSegmentList* list;
  ~UrlArrayReleaser() { releaseUrlArray(list); }
};

TEST(DashMpdSegmentUrlsTest, ListsOfEverySizeHoldTheirUrlsWhole) {
  struct Case {
    const char* name;
    uint32_t count;
    uint32_t capacity;
  };
  // Around the sizes where the array changes kind (heap or mapped) and
  // where the capacity doubles.
  const Case cases[] = {
      {"one URL", 1, 4096},
      {"the longest list kept on the heap", 2047, 4096},
      {"the shortest mapped list", 2048, 4096},
      {"the first capacity filled", 4096, 4096},
      {"one past it", 4097, 8192},
      {"two doublings", 9000, 16384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MpdSegmentList list{};
    UrlArrayReleaser releaser{&list};
    PendingSegmentUrls pending;
    for (uint32_t i = 0; i < c.count; ++i) {
      const std::string url = segmentUrlText('a', i);
      ASSERT_TRUE(pending.add(&list, url.data(), url.size()));
    }
    EXPECT_EQ(nullptr, list.urls);  // nothing is made before the lists are complete
    ASSERT_TRUE(pending.store());
    ASSERT_NE(nullptr, list.urls);
    EXPECT_EQ(c.count, list.urlCount);
    EXPECT_EQ(c.capacity, list.urlCapacity);
    for (uint32_t i = 0; i < c.count; ++i) {
      const std::string url = segmentUrlText('a', i);
      ASSERT_EQ(url, list.urls[i]) << "URL " << i;
      ASSERT_TRUE(isClearedFrom(list.urls[i], url.size())) << "URL " << i;
    }
    releaseUrlArray(&list);
    EXPECT_EQ(nullptr, list.urls);
  }
}

TEST(DashMpdSegmentUrlsTest, UrlsOfListsTakingTurnsStayWithTheirList) {
  MpdSegmentList first{};
  MpdSegmentList second{};
  UrlArrayReleaser releaseFirst{&first};
  UrlArrayReleaser releaseSecond{&second};
  const std::string longUrl(600, 'u');
  PendingSegmentUrls pending;
  const auto add = [&](MpdSegmentList* list, const std::string& url) {
    ASSERT_TRUE(pending.add(list, url.data(), url.size()));
  };
  add(&first, "a0");
  add(&first, "");
  add(&second, "b0");
  add(&first, longUrl);
  add(&second, "b1");
  ASSERT_TRUE(pending.store());

  ASSERT_EQ(3u, first.urlCount);
  EXPECT_STREQ("a0", first.urls[0]);
  EXPECT_STREQ("", first.urls[1]);
  EXPECT_TRUE(isClearedFrom(first.urls[1], 0));
  EXPECT_EQ(longUrl.substr(0, 512), first.urls[2]);
  ASSERT_EQ(2u, second.urlCount);
  EXPECT_STREQ("b0", second.urls[0]);
  EXPECT_STREQ("b1", second.urls[1]);
}

TEST(DashMpdSegmentUrlsTest, EmptyArrayHasTheFirstCapacity) {
  MpdSegmentList list{};
  ASSERT_TRUE(allocateUrlArray(&list, 0));
  EXPECT_NE(nullptr, list.urls);
  EXPECT_EQ(kInitialUrlCapacity, list.urlCapacity);
  EXPECT_EQ(0u, list.urlCount);
  releaseUrlArray(&list);
  EXPECT_EQ(nullptr, list.urls);
  releaseUrlArray(&list);  // a second release finds nothing to do
  releaseUrlArray(nullptr);
}

}  // namespace
}  // namespace plenkor::mpd
