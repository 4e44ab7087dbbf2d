/*
 * Checks the lookups that turn a segment number into a start time, a duration or a byte range.
 * Duration and range lists exist in two forms, fixed-width hex text or a decoded array, and
 * transcoding swaps the first for the second. The tests pin down that lookups answer alike in both
 * forms and that a failed transcode leaves the text in place. Timeline templates are looked up
 * directly from their entries, where one entry can stand for several segments. Output variables
 * often start with an odd value, so that a failed call which writes to them is noticed.
 */
#include <gtest/gtest.h>
#include <plenkor/DashMpd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MpdTestSupport.h"

namespace plenkor {
namespace {

using testing::contiguousRanges;
using testing::encodeDurations;
using testing::encodeRanges;

// The buffer comes from malloc because the holders below release it with free. The extra byte
// keeps the request above zero for empty text; it is not written, so the copy has no terminator
// and its length must travel beside it.
char* copyToHeap(const std::string& text) {
  char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(buffer, text.data(), text.size());
  return buffer;
}

// Duration lists and segment lists as the parser leaves them, owning their buffers.
struct EncodedDurations {
  explicit EncodedDurations(const std::string& text) {
    list.encoded = copyToHeap(text);
    list.encodedLength = static_cast<uint32_t>(text.size());
    // As long as the list is text, the capacity counts characters; after transcoding it counts
    // entries, so 27 becomes 3 in the first test.
    list.capacity = list.encodedLength;
    // An item takes nine characters, eight hex digits and a separator, so 27 characters give 3
    // entries. The division drops an incomplete item at the end.
    list.count = list.encodedLength / 9;
    list.timescale = 48000;
  }
  // Transcoding may have replaced the text by an array, so both pointers are released; free
  // accepts the one that is null.
  ~EncodedDurations() {
    std::free(list.encoded);
    std::free(list.durations);
  }
  MpdSegmentDurations list{};
};

struct EncodedRanges {
  explicit EncodedRanges(const std::string& text) {
    list.encoded = copyToHeap(text);
    list.encodedLength = static_cast<uint32_t>(text.size());
    list.rangeCapacity = list.encodedLength;
    // An item takes 34 characters: two 16-digit bounds, the dash between them and the closing
    // separator.
    const uint32_t items = list.encodedLength / 34;
    // The first item is the initialization range and does not count as media, so three items give
    // a count of 2. Without the test for zero, empty text would wrap the unsigned count to 2^32 -
    // 1.
    list.rangeCount = items > 0 ? items - 1 : 0;
  }
  ~EncodedRanges() {
    std::free(list.encoded);
    std::free(list.ranges);
  }
  MpdSegmentList list{};
};

TEST(DashSegmentIndexTest, EncodedDurationsAreReadAndTranscoded) {
  // Hex bb80 is 48000 and 5dc0 is 24000; the second item repeats the first in upper case to show
  // that both cases decode alike.
  EncodedDurations d("0000bb80;0000BB80;00005dc0;");
  uint32_t duration = 0;
  ASSERT_EQ(STATUS_SUCCESS, getDuration(&d.list, 0, &duration));
  EXPECT_EQ(48000u, duration);
  ASSERT_EQ(STATUS_SUCCESS, getDuration(&d.list, 1, &duration));
  EXPECT_EQ(48000u, duration);
  ASSERT_EQ(STATUS_SUCCESS, getDuration(&d.list, 2, &duration));
  EXPECT_EQ(24000u, duration);
  duration = 5;
  EXPECT_EQ(STATUS_INVALID_ARG, getDuration(&d.list, 3, &duration));
  EXPECT_EQ(5u, duration);

  // Segment 0 has no durations before it, so the lookup must overwrite the 9 with a sum of 0.
  uint64_t timestamp = 9;
  EXPECT_EQ(STATUS_SUCCESS, getTimestamp(&d.list, 0, &timestamp));
  EXPECT_EQ(0u, timestamp);
  EXPECT_EQ(STATUS_SUCCESS, getTimestamp(&d.list, 2, &timestamp));
  EXPECT_EQ(96000u, timestamp);
  // An index equal to the count is accepted and gives the end of the last segment: 48000 + 48000 +
  // 24000 = 120000.
  EXPECT_EQ(STATUS_SUCCESS, getTimestamp(&d.list, 3, &timestamp));
  EXPECT_EQ(120000u, timestamp);
  // Past the end the first failing lookup answers, with the sum so far.
  EXPECT_EQ(STATUS_INVALID_ARG, getTimestamp(&d.list, 4, &timestamp));
  EXPECT_EQ(120000u, timestamp);

  ASSERT_EQ(STATUS_SUCCESS, transcodeDurations(&d.list));
  EXPECT_EQ(nullptr, d.list.encoded);
  ASSERT_NE(nullptr, d.list.durations);
  EXPECT_EQ(3u, d.list.count);
  EXPECT_EQ(3u, d.list.capacity);
  EXPECT_EQ(48000u, d.list.durations[0]);
  EXPECT_EQ(24000u, d.list.durations[2]);
  // Lookups now read the array; a second transcode leaves it alone.
  ASSERT_EQ(STATUS_SUCCESS, getTimestamp(&d.list, 3, &timestamp));
  EXPECT_EQ(120000u, timestamp);
  // Comparing the pointer, not just the contents, shows that the second call did not allocate a
  // new array.
  uint32_t* array = d.list.durations;
  EXPECT_EQ(STATUS_SUCCESS, transcodeDurations(&d.list));
  EXPECT_EQ(array, d.list.durations);
}

TEST(DashSegmentIndexTest, BadDurationItemFailsAndTranscodeKeepsTheList) {
  // The second item has the right length and digits but ends in a comma, so its separator alone
  // makes it invalid.
  EncodedDurations d("0000bb80;0000bb80,");
  uint32_t duration = 0;
  EXPECT_EQ(STATUS_SUCCESS, getDuration(&d.list, 0, &duration));
  EXPECT_EQ(STATUS_MPD_INVALID_VALUE, getDuration(&d.list, 1, &duration));
  // Item 0 is valid and item 1 is not, so a partly decoded array must not take the place of the
  // text. Pointer and bytes are both compared to show that the list is still usable afterwards.
  char* encoded = d.list.encoded;
  EXPECT_EQ(STATUS_MPD_INVALID_VALUE, transcodeDurations(&d.list));
  EXPECT_EQ(encoded, d.list.encoded);
  EXPECT_EQ(nullptr, d.list.durations);
  EXPECT_EQ(0, std::memcmp(encoded, "0000bb80;0000bb80,", 18));

  // A letter beyond f is reported as a bad base, which keeps it distinct from the wrong separator
  // above.
  EncodedDurations digits("0000bg80;");
  EXPECT_EQ(STATUS_INVALID_BASE, getDuration(&digits.list, 0, &duration));
  EXPECT_EQ(STATUS_INVALID_BASE, transcodeDurations(&digits.list));
}

TEST(DashSegmentIndexTest, DurationListArgumentErrors) {
  uint32_t duration = 0;
  uint64_t timestamp = 0;
  MpdSegmentDurations empty{};
  EXPECT_EQ(STATUS_NULL_ARG, getDuration(nullptr, 0, &duration));
  EXPECT_EQ(STATUS_NULL_ARG, getTimestamp(&empty, 0, nullptr));
  EXPECT_EQ(STATUS_NULL_ARG, transcodeDurations(nullptr));
  // Count 0: nothing to look at, whatever the list.
  EXPECT_EQ(STATUS_SUCCESS, getTimestamp(nullptr, 0, &timestamp));
  EXPECT_EQ(STATUS_NULL_ARG, getTimestamp(nullptr, 1, &timestamp));
  EXPECT_EQ(STATUS_SUCCESS, transcodeDurations(&empty));
  // A list that claims entries but holds neither form.
  MpdSegmentDurations hollow{};
  hollow.count = 2;
  EXPECT_EQ(STATUS_INTERNAL_ERROR, getDuration(&hollow, 0, &duration));
  EXPECT_EQ(STATUS_INTERNAL_ERROR, transcodeDurations(&hollow));
  // A count beyond the encoded text never reads past it.
  EncodedDurations d("0000bb80;");
  // The text holds one item, so item 1 would start at offset 9, exactly where the text ends. The
  // length has to limit the lookup, not the claimed count.
  d.list.count = 5;
  EXPECT_EQ(STATUS_INVALID_ARG, getDuration(&d.list, 1, &duration));
}

TEST(DashSegmentIndexTest, EncodedRangesSkipTheInitializationItem) {
  // Media index 0 is the second item of the text, 1000-4999; the leading 0-999 is the
  // initialization range and cannot be reached through getMediaRange.
  EncodedRanges r(encodeRanges({{0, 999}, {1000, 4999}, {5000, 9999}}));
  ASSERT_EQ(2u, r.list.rangeCount);
  MpdMediaRange range{};
  ASSERT_EQ(STATUS_SUCCESS, getMediaRange(&r.list, 0, &range));
  EXPECT_EQ(1000u, range.first);
  EXPECT_EQ(4999u, range.last);
  ASSERT_EQ(STATUS_SUCCESS, getMediaRange(&r.list, 1, &range));
  EXPECT_EQ(5000u, range.first);
  EXPECT_EQ(9999u, range.last);
  EXPECT_EQ(STATUS_INVALID_ARG, getMediaRange(&r.list, 2, &range));

  ASSERT_EQ(STATUS_SUCCESS, transcodeMediaRanges(&r.list));
  EXPECT_EQ(nullptr, r.list.encoded);
  ASSERT_NE(nullptr, r.list.ranges);
  // The capacity changes its unit here too, from 102 characters to 2 entries.
  EXPECT_EQ(2u, r.list.rangeCapacity);
  ASSERT_EQ(STATUS_SUCCESS, getMediaRange(&r.list, 1, &range));
  EXPECT_EQ(5000u, range.first);
  EXPECT_EQ(9999u, range.last);
}

TEST(DashSegmentIndexTest, UpperCaseAndLargeRangesDecode) {
  // Both media bounds need all 64 bits: a decoder that kept just the low 32 would read the first
  // one as 0.
  EncodedRanges r("0000000000000000-00000000000000FF;FFFFFFFF00000000-FFFFFFFFFFFFFFFE;");
  MpdMediaRange range{};
  ASSERT_EQ(STATUS_SUCCESS, getMediaRange(&r.list, 0, &range));
  EXPECT_EQ(0xFFFFFFFF00000000ull, range.first);
  EXPECT_EQ(0xFFFFFFFFFFFFFFFEull, range.last);
}

TEST(DashSegmentIndexTest, MalformedRangeItems) {
  struct Case {
    const char* item;  // media item 0, after a valid initialization item
    int32_t status;
  };
  // The cases cover a wrong dash, a wrong closing separator, reversed bounds, equal bounds, a
  // letter beyond f and a blank. Equal bounds count as not ascending, so 0x64-0x64 is refused
  // although it would name one byte. The letter and the blank give different statuses.
  const Case cases[] = {
      {"0000000000000064_00000000000000c8;", STATUS_RANGE_MALFORMED},
      {"0000000000000064-00000000000000c8:", STATUS_RANGE_MALFORMED},
      {"00000000000000c8-0000000000000064;", STATUS_RANGE_NOT_ASCENDING},
      {"0000000000000064-0000000000000064;", STATUS_RANGE_NOT_ASCENDING},
      {"000000000000006g-00000000000000c8;", STATUS_INVALID_BASE},
      {"0000000000000 64-00000000000000c8;", STATUS_INVALID_DIGIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // The valid item in front takes the initialization place, which makes the bad one media item 0
    // and the range count 68 / 34 - 1 = 1.
    EncodedRanges r(encodeRanges({{0, 99}}) + c.item);
    MpdMediaRange range{7, 8};
    EXPECT_EQ(c.status, getMediaRange(&r.list, 0, &range));
    EXPECT_EQ(7u, range.first);
    char* encoded = r.list.encoded;
    EXPECT_EQ(c.status, transcodeMediaRanges(&r.list));
    EXPECT_EQ(encoded, r.list.encoded);
    EXPECT_EQ(nullptr, r.list.ranges);
  }
}

TEST(DashSegmentIndexTest, TranscodeRefusesRangesWithGaps) {
  // Media ranges 0-99 and 101-200: byte 100 is missing.
  EncodedRanges r(encodeRanges({{0, 9}, {0, 99}, {101, 200}}));
  char* encoded = r.list.encoded;
  EXPECT_EQ(STATUS_RANGES_NOT_CONTIGUOUS, transcodeMediaRanges(&r.list));
  EXPECT_EQ(encoded, r.list.encoded);
  EXPECT_EQ(nullptr, r.list.ranges);
  // Each range on its own still reads.
  MpdMediaRange range{};
  EXPECT_EQ(STATUS_SUCCESS, getMediaRange(&r.list, 1, &range));
  EXPECT_EQ(101u, range.first);

  // Here 100 follows 99 directly. The initialization range 0-9 overlaps the first media range and
  // the transcode still succeeds, so that item takes no part in the comparison.
  EncodedRanges touching(encodeRanges({{0, 9}, {0, 99}, {100, 200}}));
  EXPECT_EQ(STATUS_SUCCESS, transcodeMediaRanges(&touching.list));
}

TEST(DashSegmentIndexTest, SegmentListArgumentErrors) {
  MpdMediaRange range{};
  MpdSegmentList empty{};
  EXPECT_EQ(STATUS_NULL_ARG, getMediaRange(nullptr, 0, &range));
  EXPECT_EQ(STATUS_NULL_ARG, getMediaRange(&empty, 0, nullptr));
  // With a count of 0 the index is already out of range, and that is the answer even though the
  // list holds neither form. The hollow list below passes the index check and so reports the
  // missing data.
  EXPECT_EQ(STATUS_INVALID_ARG, getMediaRange(&empty, 0, &range));
  EXPECT_EQ(STATUS_NULL_ARG, transcodeMediaRanges(nullptr));
  EXPECT_EQ(STATUS_SUCCESS, transcodeMediaRanges(&empty));
  MpdSegmentList hollow{};
  hollow.rangeCount = 1;
  EXPECT_EQ(STATUS_INTERNAL_ERROR, getMediaRange(&hollow, 0, &range));
  EXPECT_EQ(STATUS_INTERNAL_ERROR, transcodeMediaRanges(&hollow));
}

TEST(DashSegmentIndexTest, LargeEncodedListsTranscodeWhole) {
  std::vector<uint32_t> durations;
  for (uint32_t i = 0; i < 5000; ++i) durations.push_back(1000 + i);
  EncodedDurations d(encodeDurations(durations));
  ASSERT_EQ(STATUS_SUCCESS, transcodeDurations(&d.list));
  uint64_t timestamp = 0;
  ASSERT_EQ(STATUS_SUCCESS, getTimestamp(&d.list, 5000, &timestamp));
  // The durations run from 1000 to 5999: 5000 times 1000 plus the sum of 0 to 4999, which is
  // 12497500, makes 17497500.
  EXPECT_EQ(5000ull * 1000 + 4999ull * 5000 / 2, timestamp);

  EncodedRanges r(encodeRanges(contiguousRanges(0, 4096, 5001)));
  ASSERT_EQ(5000u, r.list.rangeCount);
  ASSERT_EQ(STATUS_SUCCESS, transcodeMediaRanges(&r.list));
  // The first of the 5001 ranges is the initialization item, so media range k starts at (k + 1) *
  // 4096 and the last one at 5000 * 4096.
  EXPECT_EQ(4096u * 5000, r.list.ranges[4999].first);
}

// Timeline (t 1000, d 10, r 2), (t 1030, d 20, r 0).
struct Timeline {
  // The template points at the timeline and the timeline at the entries of this same object, so a
  // copy would still refer to the original's members.
  Timeline() {
    timeline.entries = entries;
    timeline.entryCount = 2;
    timeline.entryCapacity = 2;
    segmentTemplate.segmentTimeline = &timeline;
  }
  // The initializers are in the order d, r, t. Since r counts repeats after the first segment,
  // {10, 2, 1000} covers three segments, at 1000, 1010 and 1020.
  MpdTimelineEntry entries[2] = {{10, 2, 1000}, {20, 0, 1030}};
  MpdSegmentTimeline timeline{};
  MpdSegmentTemplate segmentTemplate{};
};

TEST(DashSegmentIndexTest, TimelineLookups) {
  Timeline t;
  const uint64_t starts[] = {1000, 1010, 1020, 1030};
  const uint32_t durations[] = {10, 10, 10, 20};
  for (uint32_t i = 0; i < 4; ++i) {
    uint64_t start = 0;
    uint32_t duration = 0;
    ASSERT_EQ(STATUS_SUCCESS, getTimestampFromTemplate(&t.segmentTemplate, i, &start));
    ASSERT_EQ(STATUS_SUCCESS, getDurationFromTemplate(&t.segmentTemplate, i, &duration));
    EXPECT_EQ(starts[i], start) << i;
    EXPECT_EQ(durations[i], duration) << i;
  }
  uint64_t start = 77;
  EXPECT_EQ(STATUS_INVALID_ARG, getTimestampFromTemplate(&t.segmentTemplate, 4, &start));
  EXPECT_EQ(77u, start);
  // Past the end the duration lookup answers the last entry's duration.
  uint32_t duration = 0;
  EXPECT_EQ(STATUS_SUCCESS, getDurationFromTemplate(&t.segmentTemplate, 4, &duration));
  EXPECT_EQ(20u, duration);
}

TEST(DashSegmentIndexTest, TimelineEntriesKeepTheirOwnStartTimes) {
  Timeline t;
  t.entries[1].t = 5000;  // a gap after the first entry is taken as written
  uint64_t start = 0;
  // Entry 0 covers segments 0 to 2, so segment 3 is the first of entry 1. Its start is the
  // recorded 5000, not the 1030 at which entry 0 ends.
  ASSERT_EQ(STATUS_SUCCESS, getTimestampFromTemplate(&t.segmentTemplate, 3, &start));
  EXPECT_EQ(5000u, start);
  t.entries[1].t = 0;  // a recorded start of 0 is taken as written too
  ASSERT_EQ(STATUS_SUCCESS, getTimestampFromTemplate(&t.segmentTemplate, 3, &start));
  EXPECT_EQ(0u, start);
}

TEST(DashSegmentIndexTest, TimelineArgumentErrors) {
  Timeline t;
  uint64_t start = 0;
  uint32_t duration = 0;
  EXPECT_EQ(STATUS_NULL_ARG, getTimestampFromTemplate(nullptr, 0, &start));
  EXPECT_EQ(STATUS_NULL_ARG, getTimestampFromTemplate(&t.segmentTemplate, 0, nullptr));
  EXPECT_EQ(STATUS_NULL_ARG, getDurationFromTemplate(&t.segmentTemplate, 0, nullptr));
  MpdSegmentTemplate noTimeline{};
  EXPECT_EQ(STATUS_NULL_ARG, getTimestampFromTemplate(&noTimeline, 0, &start));
  EXPECT_EQ(STATUS_NULL_ARG, getDurationFromTemplate(&noTimeline, 0, &duration));
  t.timeline.entries = nullptr;
  EXPECT_EQ(STATUS_NULL_ARG, getDurationFromTemplate(&t.segmentTemplate, 0, &duration));
  // A timeline without entries: the duration lookup succeeds without writing.
  Timeline empty;
  empty.timeline.entryCount = 0;
  duration = 99;
  EXPECT_EQ(STATUS_SUCCESS, getDurationFromTemplate(&empty.segmentTemplate, 0, &duration));
  EXPECT_EQ(99u, duration);
  // The two lookups differ on an empty timeline: the timestamp lookup refuses the index that the
  // duration lookup accepts.
  EXPECT_EQ(STATUS_INVALID_ARG, getTimestampFromTemplate(&empty.segmentTemplate, 0, &start));
}

TEST(DashSegmentIndexTest, TimelineSegmentNumbersDoNotWrap) {
  // An entry repeating 2^32 - 1 times covers 2^32 segments; the next entry
  // must not be reached through a wrapped counter.
  MpdTimelineEntry entries[2] = {{1, 0xFFFFFFFFu, 0}, {7, 0, 99}};
  MpdSegmentTimeline timeline{2, 2, entries};
  MpdSegmentTemplate segmentTemplate{};
  segmentTemplate.segmentTimeline = &timeline;
  uint64_t start = 0;
  // This is the last segment of entry 0, starting at 0 + (2^32 - 1) * 1. In 32 bits r + 1 would
  // wrap to 0, entry 0 would seem empty, and the answers would be 99 and 7 from entry 1.
  ASSERT_EQ(STATUS_SUCCESS, getTimestampFromTemplate(&segmentTemplate, 0xFFFFFFFFu, &start));
  EXPECT_EQ(0xFFFFFFFFull, start);
  uint32_t duration = 0;
  ASSERT_EQ(STATUS_SUCCESS, getDurationFromTemplate(&segmentTemplate, 0xFFFFFFFFu, &duration));
  EXPECT_EQ(1u, duration);
}

}  // namespace
}  // namespace plenkor
