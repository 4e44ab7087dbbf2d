// "veyraurl" tracks through the public Player API: the play-queue service
// (the loopback fake) names the track an address stands for, and the track
// plays, or fails once, under the sequence id the host was given.
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"
#include "support/ScriptedServiceFake.h"
#include "support/ServedFiles.h"
#include "support/TestService.h"

#include "core/Error.h"

#include <plenkor/EngineError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

namespace plenkor {
namespace {

class VeyraUrlEndToEndTest : public test::LoopbackEngineFixture {
 protected:
  VeyraUrlEndToEndTest()
      : LoopbackEngineFixture({ServiceLife::kSuite, "", /*trustService=*/true}) {}

  static void SetUpTestSuite() {
    sMedia = std::make_unique<test::MediaFolder>("plenkor-veyraurl-e2e");
    sTone = sMedia->makeTone("tone.m4a", 44100, 1.5, {"-c:a", "aac", "-movflags", "+faststart"});
  }
  static void TearDownTestSuite() {
    LoopbackEngineFixture::TearDownTestSuite();
    sMedia.reset();
  }

  void SetUp() override {
    ASSERT_FALSE(sTone.empty()) << "ffmpeg could not make the tone";
    LoopbackEngineFixture::SetUp();
    if (HasFatalFailure()) return;
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mPlayQueue = std::make_unique<test::ScriptedServiceFake>(*mService, "quol", "playqueue", name);
    initPlayer([this](PlayerConfig& config) {
      config.streamingConcurrencyCheck = false;
      std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
          << R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
          << R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}},)"
          << R"("endpoints": {")" << config.vexlConfig.marketplaceId << R"(": {"quol": ")"
          << mPlayQueue->endpoint() << R"("}}}})";
    });
  }
  // The address the host plays, and the one the service is asked about.
  std::string veyraUrl(const std::string& path = "/a") const {
    return "veyraurl://127.0.0.1:" + std::to_string(mService->httpPort()) + path + "?b";
  }
  std::string lookedUp(const std::string& path = "/a") const {
    return "https://127.0.0.1:" + std::to_string(mService->httpPort()) + path + "?b";
  }

  void resolveTo(const std::string& path, const std::string& identifier,
                 const std::string& type) const {
    mPlayQueue->control("track?trackId=" + test::percentEncode(lookedUp(path)) +
                        "&identifier=" + test::percentEncode(identifier) + "&type=" + type);
  }

  std::unique_ptr<test::ScriptedServiceFake> mPlayQueue;
  inline static std::unique_ptr<test::MediaFolder> sMedia;
  inline static std::string sTone;
};

TEST_F(VeyraUrlEndToEndTest, AResolvedAddressPlaysToTheEndUnderItsSequenceId) {
  const std::string file = "veyra-tone.m4a";
  test::ServedFiles files(*mService);
  files.add(file, sTone);
  // "HTTPS" as the service writes it: the scheme is its lower case.
  resolveTo("/a", "127.0.0.1:" + std::to_string(mService->httpsPort()) + "/" + file, "HTTPS");

  LogCapture log;
  const TrackListResult result = mPlayer->play({veyraUrl()});
  ASSERT_EQ(result.error.code, EngineError::kNoError);
  ASSERT_EQ(result.entries.size(), 1u);
  const std::string id = std::to_string(result.entries[0].sequenceId);
  ASSERT_TRUE(mPlaybackListener->log.waitFor("startedPlayback(" + id + ")"));
  ASSERT_TRUE(mPlaybackListener->log.waitFor("finishedPlayback(" + id + ")"));
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  EXPECT_TRUE(mPlaybackListener->log.starting("trackInitFailed").empty());
  // Heard to its end: the progress reached the last 300 ms of 1.5 s.
  int64_t last = 0;
  for (const std::string& line :
       mPlaybackListener->log.starting("playbackProgressed(" + id + ",")) {
    last = std::max<int64_t>(last, std::stoll(line.substr(line.find(',') + 1)));
  }
  EXPECT_GE(last, 1200);
  EXPECT_FALSE(files.requests(file).empty());
  // The service's answer reached the Track on the main thread.
  EXPECT_TRUE(log.containing("VeyraUrl track building happens on the main thread").empty());
  EXPECT_EQ(log.containing("has vexl identity: HTTPS://127.0.0.1:").size(), 1u);

  const auto requests = mPlayQueue->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0].body,
      R"({"trackId":")" + lookedUp() +
          R"(","customerInfo":{"customerId":"customer-1","deviceType":"device-type-1",)"
          R"("deviceId":"device-1"},"allowedParentalControls":{"hasExplicitLanguage":true}})");
}

// The second track is built while the first plays; it plays the track its
// builder handed on to, not the address it was queued as.
TEST_F(VeyraUrlEndToEndTest, TwoAddressesInOneListPlayInTurn) {
  test::ServedFiles files(*mService);
  for (const char* name : {"first.m4a", "second.m4a"}) {
    files.add(name, sTone);
    resolveTo(std::string("/") + name,
              "127.0.0.1:" + std::to_string(mService->httpsPort()) + "/" + name, "HTTPS");
  }
  const TrackListResult result = mPlayer->play({veyraUrl("/first.m4a"), veyraUrl("/second.m4a")});
  ASSERT_EQ(result.entries.size(), 2u);
  const std::string first = std::to_string(result.entries[0].sequenceId);
  const std::string second = std::to_string(result.entries[1].sequenceId);
  ASSERT_TRUE(mPlaybackListener->log.waitFor("finishedPlayback(" + second + ")"));
  EXPECT_EQ(mPlaybackListener->log.starting("startedPlayback(" + first + ")").size(), 1u);
  EXPECT_EQ(
      mPlaybackListener->log.starting("skippedToNextTrack(" + second + "," + first + ")").size(),
      1u);
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  EXPECT_TRUE(mPlaybackListener->log.starting("trackInitFailed").empty());
  EXPECT_FALSE(files.requests("second.m4a").empty());
}

// Each ends in exactly one failure for the host's sequence id: a local file
// or another lookup is refused, an address the service does not know fails
// with the service's error.
TEST_F(VeyraUrlEndToEndTest, RefusedAndUnknownAddressesFailOnce) {
  const struct {
    const char* path;
    std::string identifier;
    const char* type;
    Error::Code code;
  } cases[] = {
      {"/local-file", sTone, "FILE", Error::kUnsupportedUri},
      {"/another-lookup", "127.0.0.1:1/other", "VEYRAURL", Error::kUnsupportedUri},
      {"/unknown-scheme", "x", "GOPHER", Error::kUnsupportedUri},
      // The fake's "MetadataNotFoundException" with CONTENT_NOT_FOUND.
      {"/unknown-to-the-service", "", "", Error::kContentNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.type[0] != '\0') resolveTo(c.path, c.identifier, c.type);
    const TrackListResult result = mPlayer->play({veyraUrl(c.path)});
    ASSERT_EQ(result.entries.size(), 1u);
    const std::string id = std::to_string(result.entries[0].sequenceId);
    ASSERT_TRUE(mPlaybackListener->log.waitFor("trackInitFailed(" + id + ","));
    ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
    ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
    const auto failed = mPlaybackListener->log.starting("trackInitFailed(" + id + ",");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].rfind("trackInitFailed(" + id + "," +
                                  std::to_string(EngineError::fromError(Error(c.code)).code) + ")",
                              0),
              0u)
        << failed[0];
    EXPECT_TRUE(mPlaybackListener->log.starting("startedPlayback(" + id + ")").empty());
  }
}

}  // namespace
}  // namespace plenkor
