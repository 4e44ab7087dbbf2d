// How the parser meets failed requests: a cut 206 resumes from the bytes
// received, the cut range asked for the rest of itself (also while a moved
// moov is fetched or its media data follows), a
// refused URL asks for a refresh at most once per interval and fails the track, and every other
// failure becomes an error fragment followed by the error signal.
#include "progressive/ParserMediaSupport.h"
#include "progressive/ProgressiveParserSupport.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

void expectSameAudio(const std::vector<std::shared_ptr<Fragment>>& fragments,
                     const std::string& path) {
  const DecodedAudio expected = decodeFileDirect(path);
  const DecodedAudio actual = decodeFragments(fragments);
  ASSERT_FALSE(expected.failed);
  EXPECT_GT(expected.samples, 44100);
  EXPECT_FALSE(actual.failed);
  EXPECT_EQ(actual.samples, expected.samples);
  EXPECT_EQ(actual.checksum(), expected.checksum());
}

// Runs the parser to its download's end: no error raised, and the file's
// audio sample for sample.
void expectWholeDownload(ParserRun& run, const std::string& path) {
  run.start();
  ASSERT_TRUE(run.waitForCompletion());
  {
    std::lock_guard<std::mutex> lock(run.mutex);
    EXPECT_TRUE(run.errors.empty());
  }
  expectSameAudio(run.fragmentsSoFar(), path);
}

// A mended answer is no failure: nothing of it is a warning or an error.
void expectNoFailureRecord(const LogCapture& log) {
  for (const CapturedRecord& record : log.records()) {
    EXPECT_LT(record.level, PlayerLogLevel::Warning) << record.line;
  }
}

struct CutCase {
  const char* name;
  bool moovAtEnd;
  std::vector<std::string> steps;
};

class ParserResumeTest : public ParserServiceFixture,
                         public ::testing::WithParamInterface<CutCase> {};

// The ranges after the cut continue exactly from the bytes received, in the
// file: the rest of the cut range, then on from its end.
std::vector<std::string> expectedRanges(const CutCase& cut, const std::string& bytes) {
  const uint64_t size = bytes.size();
  const uint64_t received = std::stoull(cut.steps.back().substr(4));
  if (!cut.moovAtEnd) {
    // The ranges that passed, the cut one, its rest, then the ranges after it.
    const uint64_t cutStart = (cut.steps.size() - 1) * kTestFetchSize;
    const uint64_t cutEnd = cutStart + kTestFetchSize;
    std::vector<std::string> out = sequentialRanges(0, cutEnd, kTestFetchSize);
    out.push_back(rangeHeader(cutStart + received, cutEnd - 1));
    for (const std::string& each : sequentialRanges(cutEnd, size, kTestFetchSize)) {
      out.push_back(each);
    }
    return out;
  }
  const std::vector<TopBox> boxes = topLevelBoxes(bytes);
  const uint64_t ftyp = findBox(boxes, "ftyp")->size;
  const TopBox* mdat = findBox(boxes, "mdat");
  const uint64_t mdatEnd = mdat->offset + mdat->size;
  std::vector<std::string> out{rangeHeader(0, kTestFetchSize - 1), rangeHeader(mdatEnd, size - 1)};
  if (cut.steps.size() == 2) {
    // Cut while the boxes behind mdat arrived: the rest of them, then the
    // media data range by range.
    out.push_back(rangeHeader(mdatEnd + received, size - 1));
    for (const std::string& each : sequentialRanges(ftyp, mdatEnd, kTestFetchSize))
      out.push_back(each);
    return out;
  }
  // The media data's first range, cut, its rest, then the ranges after it.
  out.push_back(rangeHeader(ftyp, ftyp + kTestFetchSize - 1));
  out.push_back(rangeHeader(ftyp + received, ftyp + kTestFetchSize - 1));
  for (const std::string& each : sequentialRanges(ftyp + kTestFetchSize, mdatEnd, kTestFetchSize))
    out.push_back(each);
  return out;
}

TEST_P(ParserResumeTest, CutPartialAnswerResumesFromTheBytesReceived) {
  const CutCase& cut = GetParam();
  const std::string path = cut.moovAtEnd ? parserMedia().moovEnd : parserMedia().moovFront;
  startEnvironment("\"fetchSizeBytes\":" + std::to_string(kTestFetchSize));
  const std::string name = std::string("resume-") + cut.name + ".m4a";
  ServedFileOptions options;
  options.steps = cut.steps;
  options.steps.push_back("pass");
  files().add(name, path, options);

  LogCapture log;
  ParserRun run(files().httpUrl(name));
  expectWholeDownload(run, path);
  EXPECT_EQ(files().ranges(name), expectedRanges(cut, readFileBytes(path)));
  expectNoFailureRecord(log);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ParserResumeTest,
    ::testing::Values(CutCase{"FrontFirstRange", false, {"cut:60000"}},
                      CutCase{"FrontLaterRange", false, {"pass", "cut:100000"}},
                      CutCase{"EndMovedBoxes", true, {"pass", "cut:3000"}},
                      CutCase{"EndMediaData", true, {"pass", "pass", "cut:70000"}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

class ParserFailureTest : public ParserServiceFixture {};

// An answer that breaks off again when its rest is asked for is given up by
// the request, and the parser asks for the rest itself: the whole file
// arrives, and what was mended is told as information, never as a failure.
TEST_F(ParserFailureTest, AnAnswerBrokenOffTwiceIsAskedAgainWithoutAFailureRecord) {
  const std::string path = parserMedia().moovFront;
  startEnvironment("\"fetchSizeBytes\":" + std::to_string(kTestFetchSize));
  const std::string name = "broken-twice.m4a";
  files().add(name, path, withSteps({"pass", "cut:60000", "cut:1000", "pass"}));

  LogCapture log;
  ParserRun run(files().httpUrl(name));
  expectWholeDownload(run, path);
  EXPECT_EQ(log.containing("broke off after").size(), 1u) << "the parser did not ask again";
  expectNoFailureRecord(log);
}

// An answer that announces more than the file holds: once every packet of
// an MP4 has arrived, its sample table says nothing more is needed, and the
// download ends there instead of waiting out the silence for a tail that
// never comes. A file whose index is only built while it is read (MP3) is
// never ended early that way: cut, it goes on from the bytes received.
TEST_F(ParserFailureTest, ADownloadEndsOnceEveryPacketOfTheFileHasArrived) {
  startEnvironment("\"fetchSizeBytes\":" + std::to_string(kTestFetchSize));
  const struct {
    const char* name;
    std::string path;
    std::vector<std::string> steps;
  } cases[] = {
      {"announced-longer.m4a", parserMedia().moovFront, {"long:5000"}},
      {"cut.mp3", parserMedia().mp3, {"pass", "cut:30000", "pass"}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    files().add(each.name, each.path, ServedFileOptions{true, each.steps, "", {}});
    ParserRun run(files().httpUrl(each.name));
    run.start();
    ASSERT_TRUE(run.waitForCompletion());
    {
      std::lock_guard<std::mutex> lock(run.mutex);
      EXPECT_TRUE(run.errors.empty());
    }
    expectSameAudio(run.fragmentsSoFar(), each.path);
  }
}

TEST_F(ParserFailureTest, RefusedUrlAsksForRefreshAtMostOncePerInterval) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture logs;
  startEnvironment();
  files().add("refused.m4a", parserMedia().small, ServedFileOptions{true, {"403"}, "", {}});

  ParserRun run(files().httpUrl("refused.m4a"));
  const boost::posix_time::ptime first(boost::gregorian::date(2026, 3, 1));
  // Each request is refused; the URL is "refreshed" and the download resumed
  // at the given time after the first refusal.
  const struct {
    int64_t secondsAfterFirst;
    int refreshesAfter;
  } steps[] = {{0, 1}, {600, 1}, {899, 1}, {960, 2}, {1000, 2}, {1861, 3}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].secondsAfterFirst);
    run.setNow(first + boost::posix_time::seconds(steps[i].secondsAfterFirst));
    if (i == 0) {
      run.start();
    } else {
      run.onParser([&](ProgressiveFragmentParser& parser) {
        parser.updateStreamUrl(URI(files().httpUrl("refused.m4a?token=" + std::to_string(i))), true,
                               [] {});
      });
    }
    const bool refreshes = steps[i].refreshesAfter > (i == 0 ? 0 : steps[i - 1].refreshesAfter);
    if (refreshes) {
      ASSERT_TRUE(run.waitUntil([&] { return run.refreshes == steps[i].refreshesAfter; }));
    } else {
      // The parser's own request number i + 1 was refused and left alone.
      ASSERT_TRUE(logs.waitFor("Ignoring refused request " + std::to_string(i + 1) + " for",
                               test::kPoolTimeout));
      std::lock_guard<std::mutex> lock(run.mutex);
      EXPECT_EQ(run.refreshes, steps[i].refreshesAfter);
    }
  }
  // Nothing renews a progressive track's URL by itself: each refusal also
  // fails the pending fragment, so the track never stalls without a word.
  ASSERT_TRUE(run.waitUntil([&] { return run.errors.size() == std::size(steps); }));
  std::lock_guard<std::mutex> lock(run.mutex);
  for (const Error& error : run.errors) {
    EXPECT_EQ(error.getCode(), Error::kFragmentRequestFailed);
    EXPECT_EQ(error.getDetail(), 403);
  }
  ASSERT_EQ(run.fragments.size(), std::size(steps));
  for (const auto& fragment : run.fragments) {
    EXPECT_EQ(fragment->getError().getCode(), Error::kFragmentRequestFailed);
    EXPECT_FALSE(fragment->getCodecContext());
  }
  EXPECT_EQ(files().requests("refused.m4a").size(), std::size(steps));
}

TEST_F(ParserFailureTest, OtherFailuresRaiseAnErrorFragmentThenTheErrorSignal) {
  startEnvironment("\"fetchSizeBytes\":" + std::to_string(kTestFetchSize));
  const struct {
    const char* name;
    std::vector<std::string> steps;
    Error::Code code;
  } cases[] = {
      {"missing.m4a", {"404"}, Error::kContentNotFound},
      {"later-missing.m4a", {"pass", "404"}, Error::kContentNotFound},
      {"throttled.m4a", {"pass", "429"}, Error::kThrottlingError},
      // A partial answer from elsewhere in the file than asked.
      {"shifted.m4a", {"pass", "shift:1000"}, Error::kFragmentRequestFailed},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    files().add(each.name, parserMedia().moovFront, ServedFileOptions{true, each.steps, "", {}});
    ParserRun run(files().httpUrl(each.name));
    run.start();
    ASSERT_TRUE(run.waitUntil([&] { return !run.errors.empty(); }));
    std::lock_guard<std::mutex> lock(run.mutex);
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0].getCode(), each.code);
    ASSERT_GE(run.events.size(), 2u);
    EXPECT_EQ(run.events[run.events.size() - 2], "error-fragment");
    EXPECT_EQ(run.events.back(), "error");
    const std::shared_ptr<Fragment>& failed = run.fragments.back();
    EXPECT_EQ(failed->getError().getCode(), each.code);
    EXPECT_FALSE(failed->getCodecContext());
    // It takes the place of the next fragment.
    EXPECT_EQ(failed->getIndex(), static_cast<int32_t>(run.fragments.size() - 1));
  }
}

TEST_F(ParserFailureTest, FilesWithoutPlayableAudioFailOnceTheyHaveArrived) {
  startEnvironment("\"fetchSizeBytes\":" + std::to_string(kTestFetchSize));
  MediaFolder folder("plenkor-parser-unplayable");
  // An M4A whose sample sizes are absurd: the demuxer finds no packet in it.
  std::string bytes = readFileBytes(parserMedia().moovFront);
  const size_t stsz = bytes.find("stsz");
  ASSERT_NE(stsz, std::string::npos);
  for (size_t entry = stsz + 16; entry < stsz + 16 + 4 * 64 && entry + 4 <= bytes.size();
       entry += 4) {
    bytes.replace(entry, 4, "\x7f\xff\xff\xf0", 4);
  }
  const std::string absurd = folder.path("absurd.m4a");
  ASSERT_TRUE(writeFileBytes(absurd, bytes));
  const std::string ogg = folder.makeTone("tone.ogg", 44100, 20, {"-c:a", "libvorbis"});
  const std::string wav = folder.makeTone("tone.wav", 44100, 20);
  ASSERT_FALSE(ogg.empty());
  ASSERT_FALSE(wav.empty());
  const struct {
    const char* name;
    std::string path;
  } cases[] = {{"absurd.m4a", absurd}, {"tone.ogg", ogg}, {"tone.wav", wav}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    files().add(each.name, each.path);
    ParserRun run(files().httpUrl(each.name));
    run.start();
    ASSERT_TRUE(run.waitUntil([&] { return !run.errors.empty(); }))
        << "no failure, the track would stall";
    std::lock_guard<std::mutex> lock(run.mutex);
    ASSERT_EQ(run.errors.size(), 1u);
    if (std::string(each.name) != "absurd.m4a") {
      EXPECT_EQ(run.errors[0].getCode(), Error::kFileFormat);
    }
    EXPECT_EQ(run.events.back(), "error");
  }
}

// A FLAC file whose STREAMINFO states the largest sample count it can
// (2^36 - 1, about 99 days at 8 kHz): its locators would number in the
// hundreds of thousands (billions for other damaged headers), so the parser
// fails it as the damaged file it is, before its duration is announced.
TEST_F(ParserFailureTest, FileStatingAnAbsurdDurationFailsBeforeItsDurationIsAnnounced) {
  startEnvironment("\"fetchSizeBytes\":" + std::to_string(kTestFetchSize));
  MediaFolder folder("plenkor-parser-absurd-duration");
  const std::string made = folder.makeTone("tone.flac", 8000, 20, {"-c:a", "flac"});
  ASSERT_FALSE(made.empty());
  std::string bytes = readFileBytes(made);
  // "fLaC", the STREAMINFO block header, then its 34 bytes: the sample count
  // is the low nibble of byte 13 and bytes 14 to 17.
  constexpr size_t kStreamInfo = 8;
  ASSERT_GT(bytes.size(), kStreamInfo + 18);
  ASSERT_EQ(bytes.substr(0, 4), "fLaC");
  bytes[kStreamInfo + 13] = static_cast<char>(bytes[kStreamInfo + 13] | 0x0F);
  for (size_t i = 14; i < 18; ++i) bytes[kStreamInfo + i] = '\xff';
  const std::string absurd = folder.path("absurd.flac");
  ASSERT_TRUE(writeFileBytes(absurd, bytes));
  files().add("absurd.flac", absurd);
  LogCapture logs;

  ParserRun run(files().httpUrl("absurd.flac"));
  run.start();
  ASSERT_TRUE(run.waitUntil([&] { return !run.errors.empty(); }))
      << "no failure, the track would stall";
  // Nothing more follows the failure.
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  std::lock_guard<std::mutex> lock(run.mutex);
  EXPECT_EQ(run.events, (std::vector<std::string>{"error-fragment", "error"}));
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].getCode(), Error::kFileFormat);
  EXPECT_EQ(run.durationMs, -1);
  EXPECT_TRUE(logs.waitFor("ms, longer than any playable file", test::kPoolTimeout));
}

TEST_F(ParserFailureTest, NonPositiveFragmentDurationFallsBackToTheDefault) {
  for (const char* setting : {"0", "-5"}) {
    SCOPED_TRACE(setting);
    startEnvironment(std::string("\"fragmentDurationMS\":") + setting);
    files().add("duration.m4a", parserMedia().moovFront);
    {
      ParserRun run(files().httpUrl("duration.m4a"));
      run.start();
      ASSERT_TRUE(run.waitForCompletion());
      std::lock_guard<std::mutex> lock(run.mutex);
      EXPECT_EQ(run.fragmentDurationMs, 10000);
      // The fragments after the short ones of the start last the default.
      ASSERT_GE(run.fragments.size(), 7u);
      EXPECT_GE(run.fragments[5]->getDurationMs(), 10000);
    }
    mEnvironment.reset();
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
