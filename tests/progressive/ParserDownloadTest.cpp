// The parser downloading whole files from the loopback service: the fragments
// it raises decode to exactly what FFmpeg decodes from the file, with the
// range requests the download plan makes, whether or not the server honours
// ranges.
#include "progressive/ParserMediaSupport.h"
#include "progressive/ProgressiveParserSupport.h"
#include "streaming/ProgressiveManifest.h"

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
    case Layout::kMoovFront:
      return media.moovFront;
    case Layout::kMoovEnd:
      return media.moovEnd;
    case Layout::kSmall:
      return media.small;
    case Layout::kMp3:
      return media.mp3;
  }
  return std::string();
}

std::vector<std::string> expectedRanges(Layout layout, const std::string& bytes, bool ranges) {
  const uint64_t size = bytes.size();
  switch (layout) {
    case Layout::kMoovFront:
    case Layout::kMp3:
      // A server that ignores ranges sends everything in answer to the first.
      return ranges ? sequentialRanges(0, size, kFetchSize)
                    : std::vector<std::string>{rangeHeader(0, kFetchSize - 1)};
    case Layout::kSmall:
      return {rangeHeader(0, kFetchSize - 1)};
    case Layout::kMoovEnd: {
      const std::vector<TopBox> boxes = topLevelBoxes(bytes);
      const TopBox* ftyp = findBox(boxes, "ftyp");
      const TopBox* mdat = findBox(boxes, "mdat");
      if (ftyp == nullptr || mdat == nullptr) return {};
      const uint64_t mdatEnd = mdat->offset + mdat->size;
      // The head, the boxes behind mdat, then the media data behind ftyp:
      // range by range as a file with its moov in front, or whole from a
      // server that ignores ranges.
      std::vector<std::string> out{rangeHeader(0, kFetchSize - 1), rangeHeader(mdatEnd, size - 1)};
      if (!ranges) {
        out.push_back(rangeHeader(ftyp->size, mdatEnd - 1));
        return out;
      }
      for (const std::string& each : sequentialRanges(ftyp->size, mdatEnd, kFetchSize))
        out.push_back(each);
      return out;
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
    ASSERT_GT(findBox(boxes, "moov")->offset, findBox(boxes, "mdat")->offset)
        << "fixture moov is not at the end";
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
    // Every fragment but the last is cut as soon as it reaches its planned
    // duration: short ones first, then the fragment duration.
    if (i + 1 < fragments.size()) {
      const int64_t planned = ProgressiveManifest::fragmentTargetMs(static_cast<int64_t>(i), 10000);
      EXPECT_GE(fragments[i]->getDurationMs(), planned);
      EXPECT_LT(fragments[i]->getDurationMs(), planned + 100);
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
  EXPECT_LE(peak, kFetchSize + static_cast<uint64_t>(ioBuffer) + 64 * 1024)
      << "I/O buffer " << ioBuffer;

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

INSTANTIATE_TEST_SUITE_P(Layouts, ParserDownloadTest,
                         ::testing::Values(DownloadCase{"front", Layout::kMoovFront, true},
                                           DownloadCase{"front", Layout::kMoovFront, false},
                                           DownloadCase{"end", Layout::kMoovEnd, true},
                                           DownloadCase{"end", Layout::kMoovEnd, false},
                                           DownloadCase{"small", Layout::kSmall, true},
                                           DownloadCase{"small", Layout::kSmall, false},
                                           DownloadCase{"mp3", Layout::kMp3, true},
                                           DownloadCase{"mp3", Layout::kMp3, false}),
                         [](const ::testing::TestParamInfo<DownloadCase>& info) {
                           return std::string(info.param.name) +
                                  (info.param.ranges ? "Ranges" : "WholeAnswers");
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

namespace plenkor {
namespace test {
namespace {

// How much of a file must arrive before its first fragment, which a reader
// plays alone, is raised: the head the demuxer needs (the boxes up to the
// media data, an ID3 tag) and no more than 3 s of audio at 1.5 times the
// file's rate. The server sends only that much, then cuts the answer and
// refuses the rest, so the first fragment comes from those bytes or not at
// all, however fast or slow the machine.
struct FirstFragmentCase {
  const char* name;
  Layout layout;
};

class ParserFirstFragmentTest : public ParserServiceFixture,
                                public ::testing::WithParamInterface<FirstFragmentCase> {};

constexpr double kAllowedAudioSeconds = 3.0 * 1.5;

TEST_P(ParserFirstFragmentTest, TheFirstFragmentNeedsTheHeadAndSecondsOfAudio) {
  const FirstFragmentCase& param = GetParam();
  const std::string path = pathOf(param.layout);
  ASSERT_FALSE(path.empty());
  const std::string bytes = readFileBytes(path);
  const double seconds = static_cast<double>(ffprobeDurationMs(path)) / 1000.0;
  ASSERT_GT(seconds, 20.0);

  // Where the audio begins in the file, and its bytes per second.
  const uint64_t audioStart = audioStartOf(bytes);
  ASSERT_LT(audioStart, bytes.size());
  uint64_t audioBytes = bytes.size() - audioStart;
  if (param.layout != Layout::kMp3) {
    const std::vector<TopBox> boxes = topLevelBoxes(bytes);
    audioBytes = findBox(boxes, "mdat")->size - 8;
  }
  const auto allowed =
      static_cast<uint64_t>(static_cast<double>(audioBytes) / seconds * kAllowedAudioSeconds);
  ServedFileOptions options;
  if (param.layout == Layout::kMoovEnd) {
    // The head, which shows the moov is behind the media data; the moov; then
    // the media data from behind ftyp.
    const std::vector<TopBox> boxes = topLevelBoxes(bytes);
    const uint64_t ftypSize = findBox(boxes, "ftyp")->size;
    options.steps = {"cut:32768", "pass", "cut:" + std::to_string(audioStart - ftypSize + allowed),
                     "404"};
  } else {
    options.steps = {"cut:" + std::to_string(audioStart + allowed), "404"};
  }
  // Ranges larger than the file: only the cut ends an answer early.
  startEnvironment("\"fetchSizeBytes\":" + std::to_string(bytes.size() * 2));
  const std::string name = std::string("first-") + param.name;
  files().add(name, path, options);

  ParserRun run(files().httpUrl(name));
  run.start();
  ASSERT_TRUE(run.waitUntil([&] { return !run.errors.empty(); })) << "the refusal never came";
  const std::vector<std::shared_ptr<Fragment>> fragments = run.fragmentsSoFar();
  ASSERT_GE(fragments.size(), 2u) << "no fragment came before the refusal";
  const std::shared_ptr<Fragment>& first = fragments.front();
  EXPECT_EQ(first->getIndex(), 0);
  ASSERT_FALSE(first->getError().isError()) << first->getError();
  EXPECT_GE(first->getDurationMs(), ProgressiveManifest::fragmentTargetMs(0, 10000));
  EXPECT_TRUE(fragments.back()->getError().isError());

  // The fragment is the file's first audio, sample for sample (but for the
  // last decoder frame, which needs the packet after it).
  const DecodedAudio expected = decodeFileDirect(path);
  const DecodedAudio heard = decodeFragments({first});
  ASSERT_FALSE(expected.failed);
  ASSERT_FALSE(heard.failed);
  ASSERT_EQ(heard.channels, expected.channels);
  const int64_t compared = heard.samples - 2048;
  ASSERT_GT(compared, 44100);
  const size_t length =
      static_cast<size_t>(compared) * static_cast<size_t>(heard.channels) * sizeof(float);
  EXPECT_TRUE(heard.pcm.compare(0, length, expected.pcm, 0, length) == 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ParserFirstFragmentTest,
                         ::testing::Values(FirstFragmentCase{"front.m4a", Layout::kMoovFront},
                                           FirstFragmentCase{"end.m4a", Layout::kMoovEnd},
                                           FirstFragmentCase{"tagged.mp3", Layout::kMp3}),
                         [](const ::testing::TestParamInfo<FirstFragmentCase>& info) {
                           return std::string(info.param.layout == Layout::kMoovFront ? "MoovFront"
                                              : info.param.layout == Layout::kMoovEnd ? "MoovEnd"
                                                                                      : "Mp3");
                         });

}  // namespace
}  // namespace test
}  // namespace plenkor
