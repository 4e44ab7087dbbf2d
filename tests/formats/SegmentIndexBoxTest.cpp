#include "formats/SegmentIndexBox.h"

#include "formats/DashSegmentIndexLoader.h"
#include "formats/StreamMetadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {
namespace {

void putBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

struct Reference {
  uint32_t typeAndSize;
  uint32_t duration;
};

// A version 0 sidx box.
std::string sidxVersion0(uint32_t timescale, uint32_t earliest, uint32_t firstOffset,
                         const std::vector<Reference>& references) {
  std::string payload;
  putBigEndian(payload, 0, 4);  // version and flags
  putBigEndian(payload, 1, 4);  // reference_ID
  putBigEndian(payload, timescale, 4);
  putBigEndian(payload, earliest, 4);
  putBigEndian(payload, firstOffset, 4);
  putBigEndian(payload, 0, 2);
  putBigEndian(payload, references.size(), 2);
  for (const Reference& reference : references) {
    putBigEndian(payload, reference.typeAndSize, 4);
    putBigEndian(payload, reference.duration, 4);
    putBigEndian(payload, 0x90000000u, 4);  // starts with a SAP of type 1
  }
  std::string box;
  putBigEndian(box, payload.size() + 8, 4);
  return box + "sidx" + payload;
}

// Version 0 read with its first offset (a gap after the box) and its
// earliest time; the references' bytes follow one another from there.
TEST(SegmentIndexBoxTest, ReferencesBecomeByteRangesAfterTheBoxAndItsOffset) {
  const std::string box = sidxVersion0(44100, 4410, 16, {{1000, 44100}, {2000, 22050}});
  const SegmentIndexReading reading =
      readSegmentIndex(box + "trailing bytes are not the box's", 5000);
  ASSERT_TRUE(reading.index) << reading.problem;
  EXPECT_EQ(reading.index->timescale, 44100u);
  ASSERT_EQ(reading.index->references.size(), 2u);
  const uint64_t first = 5000 + box.size() + 16;
  EXPECT_EQ(reading.index->references[0].firstByte, first);
  EXPECT_EQ(reading.index->references[0].lastByte, first + 999);
  EXPECT_EQ(reading.index->references[1].firstByte, first + 1000);
  EXPECT_EQ(reading.index->references[1].lastByte, first + 2999);
  EXPECT_EQ(reading.index->references[0].startTime, 4410u);
  EXPECT_EQ(reading.index->references[1].startTime, 4410u + 44100u);
  EXPECT_EQ(reading.index->references[1].duration, 22050u);

  // Sizes that run past the 64-bit offsets are refused, not wrapped.
  const SegmentIndexReading huge = readSegmentIndex(box, UINT64_MAX - 10);
  EXPECT_FALSE(huge.index);
  EXPECT_FALSE(huge.problem.empty());
  const SegmentIndexReading noBytes = readSegmentIndex(sidxVersion0(1000, 0, 0, {{0, 1000}}), 0);
  EXPECT_EQ(noBytes.problem, "reference 0 has no bytes");
  const SegmentIndexReading noTime = readSegmentIndex(sidxVersion0(1000, 0, 0, {{10, 0}}), 0);
  EXPECT_EQ(noTime.problem, "reference 0 has no duration");
  EXPECT_EQ(readSegmentIndex(std::string("\0\0\0\x10sidx\x02\0\0\0\0\0\0\0", 16), 0).problem,
            "sidx version 2 is not supported");
  EXPECT_EQ(readSegmentIndex(std::string(), 0).problem, "the box is cut short (0 bytes)");
}

// The fragments' times: the index's clock less the manifest's presentation
// time offset (on its own clock), never below 0, none after the
// presentation's end.
TEST(SegmentIndexBoxTest, FragmentTimesLeadFromThePresentationTimeOffsetToTheEnd) {
  SegmentIndex index;
  index.timescale = 48000;
  index.references = {{100, 199, 24000, 96000},
                      {200, 299, 120000, 96000},
                      {300, 399, 216000, 96000},
                      {400, 499, 312000, 96000}};
  StreamMetadata stream;
  SegmentIndexSource source;
  source.locator.representationIndex = 1;
  source.locator.quality = 2;
  source.timescale = 1000;
  source.presentationTimeOffset = 500;
  source.presentationDurationMs = 5000;
  stream.segmentIndex = source;
  std::string problem;
  ASSERT_TRUE(DashSegmentIndexLoader::applyIndex(stream, index, problem)) << problem;
  EXPECT_FALSE(stream.segmentIndex);
  // The fourth starts at 6 s, after the presentation's 5 s.
  ASSERT_EQ(stream.fragments.size(), 3u);
  const int64_t times[][2] = {{0, 2000}, {2000, 4000}, {4000, 5000}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stream.fragments[i].startTimeMs, times[i][0]);
    EXPECT_EQ(stream.fragments[i].endTimeMs, times[i][1]);
    EXPECT_EQ(stream.fragments[i].rangeStart, index.references[i].firstByte);
    EXPECT_EQ(stream.fragments[i].rangeEnd, index.references[i].lastByte);
    EXPECT_EQ(stream.fragments[i].index, i);
    EXPECT_EQ(stream.fragments[i].representationIndex, 1);
    EXPECT_EQ(stream.fragments[i].quality, 2);
  }

  // An index whose first span lies before the offset plays nothing.
  StreamMetadata early;
  source.presentationTimeOffset = 10000;
  early.segmentIndex = source;
  EXPECT_FALSE(DashSegmentIndexLoader::applyIndex(early, index, problem));
  EXPECT_EQ(problem, "its first reference plays for less than a millisecond");
}

}  // namespace
}  // namespace plenkor
