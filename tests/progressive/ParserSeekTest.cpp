// Seeking: the parser moved to a recorded fragment asks for the file from that
// fragment's first byte and raises the same fragments again from its index.
#include "progressive/ParserMediaSupport.h"
#include "progressive/ProgressiveParserSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// `name` becomes part of both the served file's name and the test's name, so it must be unique and
// hold only letters, digits or underscores.
struct SeekCase {
  const char* name;
  bool moovAtEnd;
  uint32_t targetIndex;
};

class ParserSeekTest : public ParserServiceFixture,
                       public ::testing::WithParamInterface<SeekCase> {};

// Sizes are compared before the bytes, so `memcmp` never reads past the shorter packet. Decoding
// times, durations and flags are not compared.
bool samePackets(const Fragment& left, const Fragment& right) {
  const auto& a = left.getPackets();
  const auto& b = right.getPackets();
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const AVPacket& x = *a[i]->getAVPacket();
    const AVPacket& y = *b[i]->getAVPacket();
    if (x.pts != y.pts || x.size != y.size || std::memcmp(x.data, y.data, x.size) != 0)
      return false;
  }
  return true;
}

TEST_P(ParserSeekTest, LoadsFromTheFragmentsFirstByteAndRaisesTheSameFragments) {
  const SeekCase& param = GetParam();
  const std::string path = param.moovAtEnd ? parserMedia().moovEnd : parserMedia().moovFront;
  const std::string bytes = readFileBytes(path);
  startEnvironment("\"fetchSizeBytes\":" + std::to_string(kTestFetchSize));
  const std::string name = std::string("seek-") + param.name + ".m4a";
  files().add(name, path);

  ParserRun run(files().httpUrl(name));
  run.start();
  ASSERT_TRUE(run.waitForCompletion());
  const std::vector<std::shared_ptr<Fragment>> first = run.fragmentsSoFar();
  // The comparison is strict, so at least one fragment follows the target: index 3 needs five
  // fragments or more.
  ASSERT_GT(first.size(), param.targetIndex + 1);
  // Ranges are logged in order of arrival, so this count is also the index of the first request
  // made after the seek.
  const size_t requestsBefore = files().ranges(name).size();

  const FragmentLocator locator = locatorOf(*first[param.targetIndex], run.url);
  // The parser's byte positions are those of its buffer, where a moved moov
  // sits in front of the media data.
  uint64_t shift = 0;
  // The shift is the size of everything behind `mdat`. With `mdat` at 40 and 900 bytes long in a
  // 1000-byte file it is 60, so buffer position 108 is file byte 48.
  if (param.moovAtEnd) {
    const std::vector<TopBox> boxes = topLevelBoxes(bytes);
    const TopBox* mdat = findBox(boxes, "mdat");
    shift = bytes.size() - (mdat->offset + mdat->size);
  }
  const uint64_t fileOffset = locator.rangeStart - shift;
  const AVPacket& firstPacket = *first[param.targetIndex]->getPackets().front()->getAVPacket();
  ASSERT_LE(fileOffset + firstPacket.size, bytes.size());
  // Checks the recorded position against the file itself before the seek relies on it.
  EXPECT_EQ(std::memcmp(bytes.data() + fileOffset, firstPacket.data, firstPacket.size), 0);

  run.seekTo(locator);
  // Completions add up over the run and the first download left the count at 1, so
  // `waitForCompletion` would return at once here.
  ASSERT_TRUE(run.waitUntil([&] { return run.completions == 2; }));
  const std::vector<std::shared_ptr<Fragment>> all = run.fragmentsSoFar();
  // A seek doesn't clear the recorded fragments; those it raised are the ones behind the first
  // run's.
  const std::vector<std::shared_ptr<Fragment>> again(
      all.begin() + static_cast<std::ptrdiff_t>(first.size()), all.end());
  // The target itself is raised again too: with 8 fragments and target 3, five come back.
  ASSERT_EQ(again.size(), first.size() - param.targetIndex);
  for (size_t i = 0; i < again.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(again[i]->getIndex(), static_cast<int32_t>(param.targetIndex + i));
    EXPECT_TRUE(samePackets(*again[i], *first[param.targetIndex + i]));
  }

  const std::vector<std::string> ranges = files().ranges(name);
  ASSERT_GT(ranges.size(), requestsBefore);
  const std::string expectedStart = "bytes=" + std::to_string(fileOffset) + "-";
  EXPECT_EQ(ranges[requestsBefore].substr(0, expectedStart.size()), expectedStart);
  // The download ends where the media data ends in the file.
  const uint64_t fileEnd = bytes.size() - shift;
  // A range's end is inclusive, hence the minus one: 1000 bytes with a shift of 60 end at 939.
  // With `moov` in front the shift is 0 and the last byte of the file is expected.
  EXPECT_EQ(ranges.back().substr(ranges.back().find('-') + 1), std::to_string(fileEnd - 1));
}

// Index 0 makes the seek raise every fragment of the first run again.
INSTANTIATE_TEST_SUITE_P(Seeks, ParserSeekTest,
                         ::testing::Values(SeekCase{"MoovFront", false, 3},
                                           SeekCase{"MoovEnd", true, 2},
                                           SeekCase{"MoovEndFirstFragment", true, 0}),
                         [](const ::testing::TestParamInfo<SeekCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace test
}  // namespace plenkor
