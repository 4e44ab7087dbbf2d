// The parser downloading whole files from the loopback service: the fragments
// it raises decode to exactly what FFmpeg decodes from the file, with the
// range requests the download plan makes, whether or not the server honours
// ranges.
#include "progressive/ParserMediaSupport.h"
#include "progressive/ProgressiveParserSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

constexpr uint32_t kFetchSize = kTestFetchSize;

enum class Layout { kMoovFront, kMoovEnd, kSmall, kMp3 };

struct DownloadCase {
  const char* name;
  Layout layout;
  bool ranges;
};

class ParserDownloadTest : public ParserServiceFixture,
                           public ::testing::WithParamInterface<DownloadCase> {};

std::string pathOf(Layout layout) {
  const ParserMedia& media = parserMedia();
  switch (layout) {
    case Layout::kMoovFront: return media.moovFront;
    case Layout::kMoovEnd: return media.moovEnd;
    case Layout::kSmall: return media.small;
    case Layout::kMp3: return media.mp3;
  }
  return std::string();
}

std::vector<std::string> expectedRanges(Layout layout, const std::string& bytes, bool ranges) {
  const uint64_t size = bytes.size();
  switch (layout) {
    case Layout::kMoovFront:
    case Layout::kMp3:
      // A server that ignores ranges sends everything in answer to the first.
      return ranges ? sequentialRanges(0, size, kFetchSize) : std::vector<std::string>{rangeHeader(0, kFetchSize - 1)};
    case Layout::kSmall:
      return {rangeHeader(0, kFetchSize - 1)};
    case Layout::kMoovEnd: {
      const std::vector<TopBox> boxes = topLevelBoxes(bytes);
      const TopBox* ftyp = findBox(boxes, "ftyp");
      const TopBox* mdat = findBox(boxes, "mdat");
      if (ftyp == nullptr || mdat == nullptr) return {};
      const uint64_t mdatEnd = mdat->offset + mdat->size;
      // The head, the boxes behind mdat, then the media data behind ftyp.
      return {rangeHeader(0, kFetchSize - 1), rangeHeader(mdatEnd, size - 1), rangeHeader(ftyp->size, mdatEnd - 1)};
    }
  }
  return {};
}

TEST_P(ParserDownloadTest, FragmentsDecodeLikeTheFileWithThePlannedRanges) {
  const DownloadCase& param = GetParam();
  const std::string path = pathOf(param.layout);
  ASSERT_FALSE(path.empty());
  const std::string bytes = readFileBytes(path);
  if (param.layout == Layout::kMoovEnd) {
    const std::vector<TopBox> boxes = topLevelBoxes(bytes);
    ASSERT_TRUE(findBox(boxes, "moov") != nullptr && findBox(boxes, "mdat") != nullptr);
    ASSERT_GT(findBox(boxes, "moov")->offset, findBox(boxes, "mdat")->offset) << "fixture moov is not at the end";
  }

  startEnvironment("\"fetchSizeBytes\":" + std::to_string(kFetchSize));
  const std::string name = std::string(param.name) + (param.ranges ? "-ranges" : "-whole") +
                           (param.layout == Layout::kMp3 ? ".mp3" : ".m4a");
  ServedFileOptions options;
  options.ranges = param.ranges;
  files().add(name, path, options);

  ParserRun run(files().httpUrl(name));
  run.start();
  ASSERT_TRUE(run.waitForCompletion()) << "the download did not complete";
  const std::vector<std::shared_ptr<Fragment>> fragments = run.fragmentsSoFar();

  {
    std::lock_guard<std::mutex> lock(run.mutex);
    EXPECT_TRUE(run.errors.empty());
    EXPECT_EQ(run.fragmentDurationMs, 10000);
    EXPECT_NEAR(static_cast<double>(run.durationMs), ffprobeDurationMs(path), 100.0);
  }
  ASSERT_FALSE(fragments.empty());
  for (size_t i = 0; i < fragments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fragments[i]->getIndex(), static_cast<int32_t>(i));
    EXPECT_FALSE(fragments[i]->getError().isError());
    // Every fragment but the last is cut as soon as it reaches the duration.
    if (i + 1 < fragments.size()) {
      EXPECT_GE(fragments[i]->getDurationMs(), 10000);
      EXPECT_LT(fragments[i]->getDurationMs(), 10100);
    }
  }

  // FFmpeg drains the buffer as bytes arrive: it never holds much more than a
  // range besides FFmpeg's own I/O buffer.
  uint64_t peak = 0;
  int32_t ioBuffer = 0;
  run.onParser([&](ProgressiveFragmentParser& parser) {
    peak = parser.getPeakBufferedBytes();
    ioBuffer = parser.getIOBufferSize();
  });
  EXPECT_LE(peak, kFetchSize + static_cast<uint64_t>(ioBuffer) + 64 * 1024) << "I/O buffer " << ioBuffer;

  const DecodedAudio expected = decodeFileDirect(path);
  const DecodedAudio actual = decodeFragments(fragments);
  ASSERT_FALSE(expected.failed);
  EXPECT_GT(expected.samples, 44100);
  EXPECT_FALSE(actual.failed);
  EXPECT_EQ(actual.channels, expected.channels);
  EXPECT_EQ(actual.samples, expected.samples);
  EXPECT_EQ(actual.checksum(), expected.checksum());
  EXPECT_TRUE(actual.pcm == expected.pcm);

  EXPECT_EQ(files().ranges(name), expectedRanges(param.layout, bytes, param.ranges));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ParserDownloadTest,
    ::testing::Values(DownloadCase{"front", Layout::kMoovFront, true},
                      DownloadCase{"front", Layout::kMoovFront, false},
                      DownloadCase{"end", Layout::kMoovEnd, true},
                      DownloadCase{"end", Layout::kMoovEnd, false},
                      DownloadCase{"small", Layout::kSmall, true},
                      DownloadCase{"small", Layout::kSmall, false},
                      DownloadCase{"mp3", Layout::kMp3, true},
                      DownloadCase{"mp3", Layout::kMp3, false}),
    [](const ::testing::TestParamInfo<DownloadCase>& info) {
      return std::string(info.param.name) + (info.param.ranges ? "Ranges" : "WholeAnswers");
    });

}  // namespace
}  // namespace test
}  // namespace plenkor

namespace plenkor {
namespace test {
namespace {

class ParserUnknownSizeTest : public ParserServiceFixture {};

// A server that tells no length at all (neither Content-Range nor
// Content-Length): the whole answer is taken as the file once it has ended,
// and FFmpeg's buffer is never sized before the length is known.
TEST_F(ParserUnknownSizeTest, FileWithoutToldLengthOpensOnceItsAnswerHasEnded) {
  startEnvironment();
  for (const std::string& path : {parserMedia().small, parserMedia().moovFront}) {
    SCOPED_TRACE(path);
    const std::string bytes = readFileBytes(path);
    ParserRun run("http://127.0.0.1:9/never-requested.m4a");
    run.parser->setRangeSupported(false);
    constexpr size_t kChunk = 16384;
    for (size_t offset = 0; offset < bytes.size(); offset += kChunk) {
      const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data()) + offset;
      const Http::ByteRange chunk{begin, begin + std::min(kChunk, bytes.size() - offset)};
      run.parser->onData(chunk, 0, TrackComponentFetchResults());
    }
    int32_t ioBuffer = -1;
    run.onParser([&](ProgressiveFragmentParser& parser) { ioBuffer = parser.getIOBufferSize(); });
    EXPECT_EQ(ioBuffer, 4096);
    EXPECT_TRUE(run.fragmentsSoFar().empty());

    run.parser->onRequestComplete(0);
    ASSERT_TRUE(run.waitForCompletion());
    run.onParser([&](ProgressiveFragmentParser& parser) { ioBuffer = parser.getIOBufferSize(); });
    EXPECT_GE(ioBuffer, 4096);
    const DecodedAudio expected = decodeFileDirect(path);
    const DecodedAudio actual = decodeFragments(run.fragmentsSoFar());
    EXPECT_EQ(actual.samples, expected.samples);
    EXPECT_EQ(actual.checksum(), expected.checksum());
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
