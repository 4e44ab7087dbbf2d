// The demo host plays a file served over HTTPS (with the loopback service's
// test CA) from beginning to end, through the public Player API, as a person
// runs it: `plenkor-play https://127.0.0.1:PORT/track.m4a`.
#include "http/HttpTestSupport.h"
#include "progressive/ParserMediaSupport.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/ServedFiles.h"
#include "support/TestServiceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef PLENKOR_PLAY_PROGRAM
#define PLENKOR_PLAY_PROGRAM_OR_EMPTY PLENKOR_PLAY_PROGRAM
#else
#define PLENKOR_PLAY_PROGRAM_OR_EMPTY ""
#endif

namespace plenkor {
namespace {

// Two channels whose content changes all the time (a chirp over a tone), so
// that a shift or a lost stretch cannot go unnoticed, at the device's rate.
std::vector<std::string> music(double seconds, std::vector<std::string> encoding) {
  return test::joinArgs({{"-f", "lavfi", "-i",
                          "aevalsrc=0.4*sin(440*2*PI*t)+0.2*sin(300*2*PI*t*t)|0.3*sin(660*2*PI*t)+"
                          "0.2*sin(90*2*PI*t*t)"
                          ":s=48000:d=" +
                              std::to_string(seconds)},
                         encoding});
}

// The end of the last whole audio packet of `file` within its first `bytes`
// bytes: what a player can decode of a download that stopped there.
uint64_t wholePacketsEnd(const std::string& file, uint64_t bytes) {
  const test::ProgramResult probe =
      test::runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                        "packet=pos,size", "-of", "csv=p=0", file});
  uint64_t end = 0;
  std::istringstream lines(probe.output);
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    // ffprobe names size first when asked for pos,size.
    const uint64_t size = std::stoull(line.substr(0, comma));
    const uint64_t pos = std::stoull(line.substr(comma + 1));
    if (pos + size <= bytes) end = std::max(end, pos + size);
  }
  return end;
}

// How far the file arrived from its first byte on, when every answer of the
// server sent the first half of the span it was asked for.
uint64_t receivedFromHalfAnswers(const std::vector<test::ServedFileRequest>& requests,
                                 uint64_t size) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const test::ServedFileRequest& request : requests) {
    uint64_t first = 0;
    uint64_t last = size - 1;
    if (request.range) {
      const std::string asked = request.range->substr(std::string("bytes=").size());
      const size_t dash = asked.find('-');
      first = std::stoull(asked.substr(0, dash));
      if (dash + 1 < asked.size()) {
        last = std::min<uint64_t>(last, std::stoull(asked.substr(dash + 1)));
      }
    }
    if (first <= last) spans.emplace_back(first, first + (last - first + 1) / 2);
  }
  std::sort(spans.begin(), spans.end());
  uint64_t received = 0;
  for (const auto& [first, end] : spans) {
    if (first <= received) received = std::max(received, end);
  }
  return received;
}

class ProgressiveEndToEndTest : public test::TestServiceFixture {
 protected:
  static void SetUpTestSuite() {
    TestServiceFixture::SetUpTestSuite();
    sMedia = std::make_unique<test::MediaFolder>("plenkor-progressive-e2e");
    sMoovFront =
        sMedia->makeTone("front.m4a", 44100, 6, {"-c:a", "aac", "-movflags", "+faststart"});
    sMoovEnd = sMedia->makeTone("end.m4a", 44100, 6, {"-c:a", "aac"});
    sMp3 =
        sMedia->makeTone("tagged.mp3", 44100, 6,
                         {"-c:a", "libmp3lame", "-id3v2_version", "3", "-metadata", "title=e2e"});
    // Longer files at the service's usual rate, at the device's sample rate so
    // that what is heard compares sample for sample: several fragments each.
    sLongFront = sMedia->makeTone("long-front.m4a", 48000, 32,
                                  {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"});
    sLongMp3 = sMedia->makeTone(
        "long.mp3", 48000, 32,
        {"-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3", "-metadata", "title=long"});
    // Music files of several fragments at the device's rate: what is heard
    // compares sample for sample with what ffmpeg decodes.
    sMusic = {
        {"music-front.m4a",
         sMedia->make("music-front.m4a", music(16, {"-c:a", "aac", "-movflags", "+faststart"}))},
        {"music-end.m4a", sMedia->make("music-end.m4a", music(16, {"-c:a", "aac"}))},
        {"music.mp3", sMedia->make("music.mp3", music(16, {"-c:a", "libmp3lame"}))},
        {"music.flac", sMedia->make("music.flac", music(16, {"-c:a", "flac"}))},
    };
  }
  static void TearDownTestSuite() {
    sMedia.reset();
    TestServiceFixture::TearDownTestSuite();
  }

  inline static std::unique_ptr<test::MediaFolder> sMedia;
  inline static std::string sMoovFront;
  inline static std::string sMoovEnd;
  inline static std::string sMp3;
  inline static std::string sLongFront;
  inline static std::string sLongMp3;
  struct NamedFile {
    std::string name;
    std::string path;
  };
  inline static std::vector<NamedFile> sMusic;

  // plenkor-play renders `url` as fast as it can into `wav`, under a watchdog.
  static test::ProgramResult playFast(const std::string& url, const std::string& wav) {
    return test::runProgramMergingErrors({"timeout", "-s", "KILL", "120",
                                          PLENKOR_PLAY_PROGRAM_OR_EMPTY, "--device",
                                          "wav-fast:" + wav, url});
  }

  // Starts each run at once: runs that wait out the transport's limits take
  // no longer side by side than the slowest of them alone.
  static std::future<test::ProgramResult> playLater(const std::string& url,
                                                    const std::string& wav) {
    return std::async(std::launch::async, [url, wav] { return playFast(url, wav); });
  }

  // ffmpeg's decode of the whole packets of `file` within its first `bytes`
  // bytes: what a player can hear of a download that stopped there.
  static std::vector<float> receivedAudio(const std::string& file, uint64_t bytes,
                                          const std::string& name) {
    const std::string received = sMedia->path("received-" + name);
    if (!test::writeFileBytes(received,
                              test::readFileBytes(file).substr(0, wholePacketsEnd(file, bytes)))) {
      return {};
    }
    return test::withoutLeadingSilentFrames(test::stereoFloatDecode(received));
  }

  void clearEnvironment() {
    // Only the test CA is trusted, whichever variable the machine sets.
    mEnvironment.push_back(
        std::make_unique<test::ScopedEnvironment>("CURL_CA_BUNDLE", service().caFile().c_str()));
    mEnvironment.push_back(
        std::make_unique<test::ScopedEnvironment>("SSL_CERT_FILE", service().caFile().c_str()));
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      mEnvironment.push_back(std::make_unique<test::ScopedEnvironment>(name, nullptr));
    }
  }

  std::vector<std::unique_ptr<test::ScopedEnvironment>> mEnvironment;
};

TEST_F(ProgressiveEndToEndTest, PlenkorPlayPlaysAnHttpsFileToTheEnd) {
#ifndef PLENKOR_PLAY_PROGRAM
  GTEST_SKIP() << "plenkor-play is not part of this build";
#else
  // Only the test CA is trusted, whichever variable the machine sets.
  test::ScopedEnvironment bundle("CURL_CA_BUNDLE", service().caFile().c_str());
  test::ScopedEnvironment certFile("SSL_CERT_FILE", service().caFile().c_str());
  test::ScopedEnvironment proxy("https_proxy", nullptr);
  test::ScopedEnvironment proxyUpper("HTTPS_PROXY", nullptr);
  test::ScopedEnvironment allProxy("all_proxy", nullptr);
  test::ScopedEnvironment allProxyUpper("ALL_PROXY", nullptr);
  const test::ServedFiles files(service());
  const struct {
    const char* name;
    const std::string* file;
  } cases[] = {
      {"track.m4a", &sMoovFront},
      {"moov-at-end.m4a", &sMoovEnd},
      {"tagged.mp3", &sMp3},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    ASSERT_FALSE(each.file->empty()) << "ffmpeg could not make the file";
    files.add(each.name, *each.file);
    const std::string heard = sMedia->path(std::string(each.name) + ".wav");
    const test::ProgramResult run = test::runProgramMergingErrors(
        {PLENKOR_PLAY_PROGRAM, "--device", "wav-fast:" + heard, files.httpsUrl(each.name)});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("trackInitFailed("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("trackPlaybackFailed("), std::string::npos) << run.output;
    // The whole file was heard: as long as the file, give or take a frame.
    EXPECT_NEAR(static_cast<double>(test::ffprobeDurationMs(heard)),
                static_cast<double>(test::ffprobeDurationMs(*each.file)), 100.0);
    EXPECT_FALSE(files.requests(each.name).empty());
  }
#endif
}

// The first sound of a track needs its head and no more than 3 s of audio at
// 1.5 times its rate, so a link that fast starts a track of any length
// within about 3 s. The server sends just that much, then cuts the answer
// and refuses the rest: what is heard was rendered from those bytes alone,
// however fast or slow the machine, and it is the file's first audio.
TEST_F(ProgressiveEndToEndTest, FirstSoundNeedsTheHeadAndSecondsOfAudio) {
#ifndef PLENKOR_PLAY_PROGRAM
  GTEST_SKIP() << "plenkor-play is not part of this build";
#else
  clearEnvironment();
  const test::ServedFiles files(service());
  const struct {
    const char* name;
    const std::string* file;
  } cases[] = {
      {"first-sound.m4a", &sLongFront},
      {"first-sound.mp3", &sLongMp3},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    ASSERT_FALSE(each.file->empty()) << "ffmpeg could not make the file";
    const std::string bytes = test::readFileBytes(*each.file);
    const uint64_t audioStart = test::audioStartOf(bytes);
    const double seconds = static_cast<double>(test::ffprobeDurationMs(*each.file)) / 1000.0;
    ASSERT_GT(seconds, 30.0);
    const auto allowed =
        static_cast<uint64_t>(static_cast<double>(bytes.size() - audioStart) / seconds * 3.0 * 1.5);
    files.add(each.name, *each.file,
              test::withSteps({"cut:" + std::to_string(audioStart + allowed), "404"}));
    const std::string heardPath = sMedia->path(std::string(each.name) + ".wav");
    const test::ProgramResult run = test::runProgramMergingErrors(
        {"timeout", "-s", "KILL", "60", PLENKOR_PLAY_PROGRAM, "--device", "wav-fast:" + heardPath,
         files.httpsUrl(each.name)});
    EXPECT_NE(run.exitStatus, 137) << "the watchdog ended the run\n" << run.output;
    EXPECT_NE(run.output.find("trackPlaybackFailed("), std::string::npos) << run.output;

    // Sound came, and it is the file's first audio, sample for sample (but
    // for the last codec frames, which need the packets after them).
    std::vector<float> heard = test::withoutLeadingSilentFrames(test::stereoFloatDecode(heardPath));
    const std::vector<float> source =
        test::withoutLeadingSilentFrames(test::stereoFloatDecode(*each.file));
    constexpr size_t kTail = 2 * 2048;
    ASSERT_GT(heard.size(), kTail + 2 * 48000) << "less than a second was heard\n" << run.output;
    heard.resize(heard.size() - kTail);
    const test::SampleDifference difference = test::largestDifference(heard, source);
    EXPECT_LT(difference.largest, 1e-4)
        << "at stereo sample " << difference.at / 2 << " of " << heard.size() / 2 << "\n"
        << run.output;
  }
#endif
}

// A server that breaks every answer off half-way, its re-asks included:
// the track fails once, after every sample of the whole packets that arrived
// was heard, in order; it never ends as if it had played whole.
TEST_F(ProgressiveEndToEndTest, AnswersCutHalfWayFailOnceAfterEveryReceivedSample) {
#ifndef PLENKOR_PLAY_PROGRAM
  GTEST_SKIP() << "plenkor-play is not part of this build";
#else
  clearEnvironment();
  const test::ServedFiles files(service());
  struct Row {
    const NamedFile* file;
    std::string name;
    std::string wav;
    std::future<test::ProgramResult> run;
  };
  std::vector<Row> rows;
  for (const NamedFile& each : sMusic) {
    // Without its moov box, which lies behind the cut, a moov-at-end file
    // has no received sample to account for.
    if (each.name == "music-end.m4a") continue;
    ASSERT_FALSE(each.path.empty()) << each.name << ": ffmpeg could not make the file";
    Row row{&each, "half-" + each.name, sMedia->path("half-" + each.name + ".wav"), {}};
    files.add(row.name, each.path, test::withSteps({"half"}));
    rows.push_back(std::move(row));
  }
  // Each run waits out the transport's retries: they run side by side.
  for (Row& row : rows) row.run = playLater(files.httpsUrl(row.name), row.wav);
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test::ProgramResult run = row.run.get();
    ASSERT_NE(run.exitStatus, 137) << "the watchdog ended the run\n" << run.output;
    EXPECT_EQ(run.exitStatus, 2) << run.output;
    const size_t failed = run.output.find("trackPlaybackFailed(");
    ASSERT_NE(failed, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("trackPlaybackFailed(", failed + 1), std::string::npos) << run.output;

    const std::string bytes = test::readFileBytes(row.file->path);
    const uint64_t received = receivedFromHalfAnswers(files.requests(row.name), bytes.size());
    ASSERT_LT(received, bytes.size()) << "the whole file arrived: nothing to fail";
    const std::vector<float> expected = receivedAudio(row.file->path, received, row.name);
    const std::vector<float> heard =
        test::withoutLeadingSilentFrames(test::stereoFloatDecode(row.wav));
    ASSERT_GT(expected.size(), 2u * 48000) << "less than a second arrived\n" << run.output;
    EXPECT_EQ(heard.size() / 2, expected.size() / 2) << run.output;
    const test::SampleDifference difference = test::largestDifference(heard, expected);
    EXPECT_LT(difference.largest, 1e-4)
        << "at stereo sample " << difference.at / 2 << " of " << heard.size() / 2;
  }
#endif
}

// An answer of 0 bytes that says it succeeded fails the track at once, with
// its cause, instead of waiting for bytes that never come; nothing asks again.
TEST_F(ProgressiveEndToEndTest, EmptyAnswerFailsAtOnceWithItsCause) {
#ifndef PLENKOR_PLAY_PROGRAM
  GTEST_SKIP() << "plenkor-play is not part of this build";
#else
  clearEnvironment();
  const test::ServedFiles files(service());
  for (const NamedFile& each : sMusic) {
    SCOPED_TRACE(each.name);
    ASSERT_FALSE(each.path.empty()) << "ffmpeg could not make the file";
    const std::string name = "empty-" + each.name;
    files.add(name, each.path, test::withSteps({"empty"}));
    const test::ProgramResult run = playFast(files.httpsUrl(name), sMedia->path(name + ".wav"));
    ASSERT_NE(run.exitStatus, 137) << "the watchdog ended the run\n" << run.output;
    EXPECT_EQ(run.exitStatus, 2) << run.output;
    EXPECT_NE(run.output.find("trackInitFailed("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("was answered with an empty body"), std::string::npos) << run.output;
    EXPECT_EQ(files.requests(name).size(), 1u) << run.output;
  }
#endif
}

// An answer that never comes (its body or its headers one byte a second) or
// is not the file (an HTML page said to succeed), first or after a cut
// part-way through the file: the track fails once, with its cause, after
// every sample of the whole packets that arrived was heard in order; it
// never waits for ever, nor asks again and again.
TEST_F(ProgressiveEndToEndTest, AnswerThatNeverComesOrIsNotTheFileFailsOnceAfterWhatArrived) {
#ifndef PLENKOR_PLAY_PROGRAM
  GTEST_SKIP() << "plenkor-play is not part of this build";
#else
  clearEnvironment();
  const test::ServedFiles files(service());
  struct Row {
    const NamedFile* file;
    std::string name;
    uint64_t cutAt;  // 0: the fault meets the first answer
    std::string wav;
    std::future<test::ProgramResult> run;
  };
  std::vector<Row> rows;
  for (const char* fault : {"slow", "slowhead", "html"}) {
    for (const bool midBody : {false, true}) {
      for (const NamedFile& each : sMusic) {
        ASSERT_FALSE(each.path.empty()) << each.name << ": ffmpeg could not make the file";
        const uint64_t size = test::readFileBytes(each.path).size();
        // Within the first range the engine asks for, so that the cut meets it.
        const uint64_t cutAt = midBody ? std::min<uint64_t>(size / 2, 1000000) : 0;
        const std::string name = std::string(fault) + (midBody ? "-mid-" : "-first-") + each.name;
        std::vector<std::string> steps;
        if (midBody) steps.push_back("cut:" + std::to_string(cutAt));
        steps.emplace_back(fault);
        files.add(name, each.path, test::withSteps(steps));
        rows.push_back(Row{&each, name, cutAt, sMedia->path(name + ".wav"), {}});
      }
    }
  }
  // The slow answers each wait out silence limits: the runs go side by side.
  for (Row& row : rows) row.run = playLater(files.httpsUrl(row.name), row.wav);
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    const test::ProgramResult run = row.run.get();
    // The watchdog's KILL reads as 137 through a shell, as a signal otherwise.
    ASSERT_TRUE(run.exitStatus != 137 && run.exitStatus >= 0) << "the watchdog ended the run\n"
                                                              << run.output;
    EXPECT_EQ(run.exitStatus, 2) << run.output;
    size_t failures = 0;
    for (const char* event : {"trackInitFailed(", "trackPlaybackFailed("}) {
      for (size_t at = run.output.find(event); at != std::string::npos;
           at = run.output.find(event, at + 1)) {
        ++failures;
      }
    }
    EXPECT_EQ(failures, 1u) << run.output;
    // Asked again at most a few times, never in a loop.
    EXPECT_LE(files.requests(row.name).size(), 4u) << run.output;

    const std::vector<float> heard =
        test::withoutLeadingSilentFrames(test::stereoFloatDecode(row.wav));
    const std::vector<float> source =
        test::withoutLeadingSilentFrames(test::stereoFloatDecode(row.file->path));
    const test::SampleDifference difference = test::largestDifference(heard, source);
    EXPECT_LT(difference.largest, 1e-4)
        << "at stereo sample " << difference.at / 2 << " of " << heard.size() / 2;
    // A moov-at-end file has no received sample before its moov box, which
    // lies behind the cut.
    if (row.cutAt == 0 || row.file->name == "music-end.m4a") continue;
    const std::vector<float> expected = receivedAudio(row.file->path, row.cutAt, row.name);
    ASSERT_GT(expected.size(), 2u * 48000) << "less than a second arrived";
    EXPECT_EQ(heard.size() / 2, expected.size() / 2) << run.output;
  }
#endif
}

}  // namespace
}  // namespace plenkor
