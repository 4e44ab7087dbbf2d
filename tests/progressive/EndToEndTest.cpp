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
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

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

}  // namespace
}  // namespace plenkor
