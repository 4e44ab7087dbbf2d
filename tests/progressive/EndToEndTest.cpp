// The demo host plays a file served over HTTPS (with the loopback service's
// test CA) from beginning to end, through the public Player API, as a person
// runs it: `plenkor-play https://127.0.0.1:PORT/track.m4a`.
#include "http/HttpTestSupport.h"
#include "support/MediaTool.h"
#include "support/ServedFiles.h"
#include "support/TestServiceFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace plenkor {
namespace {

class ProgressiveEndToEndTest : public test::TestServiceFixture {
 protected:
  static void SetUpTestSuite() {
    TestServiceFixture::SetUpTestSuite();
    sMedia = std::make_unique<test::MediaFolder>("plenkor-progressive-e2e");
    sMoovFront = sMedia->makeTone("front.m4a", 44100, 6, {"-c:a", "aac", "-movflags", "+faststart"});
    sMoovEnd = sMedia->makeTone("end.m4a", 44100, 6, {"-c:a", "aac"});
    sMp3 = sMedia->makeTone("tagged.mp3", 44100, 6,
                            {"-c:a", "libmp3lame", "-id3v2_version", "3", "-metadata", "title=e2e"});
  }
  static void TearDownTestSuite() {
    sMedia.reset();
    TestServiceFixture::TearDownTestSuite();
  }

  inline static std::unique_ptr<test::MediaFolder> sMedia;
  inline static std::string sMoovFront;
  inline static std::string sMoovEnd;
  inline static std::string sMp3;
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

}  // namespace
}  // namespace plenkor
