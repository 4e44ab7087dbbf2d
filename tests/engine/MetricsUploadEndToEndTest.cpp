// Metrics through the public Player API: the events of a playback reach the
// library service, uploaded by the engine's own reporter with the host's
// credentials.
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/MediaTool.h"
#include "support/ScriptedServiceFake.h"
#include "support/ServedFiles.h"
#include "support/TestService.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace plenkor {
namespace {

// Plays one short track from a loopback HTTPS service and polls a scripted library endpoint until
// the transfer event shows up in its recorded requests. The tone is encoded once and shared by the
// suite through statics, while SetUp makes a scripted endpoint and a player for each test. The
// endpoint has to exist before initPlayer, because the config file written there carries its
// address.
class MetricsUploadEndToEndTest : public test::LoopbackEngineFixture {
 protected:
  MetricsUploadEndToEndTest()
      : LoopbackEngineFixture({ServiceLife::kSuite, "", /*trustService=*/true}) {}

  static void SetUpTestSuite() {
    sMedia = std::make_unique<test::MediaFolder>("plenkor-metrics-e2e");
    sTone = sMedia->makeTone("tone.m4a", 44100, 1.0, {"-c:a", "aac", "-movflags", "+faststart"});
  }
  // This hides the base class's static function of the same name, so the base teardown runs only
  // because it is called here.
  static void TearDownTestSuite() {
    LoopbackEngineFixture::TearDownTestSuite();
    sMedia.reset();
  }

  void SetUp() override {
    ASSERT_FALSE(sTone.empty()) << "ffmpeg could not make the tone";
    LoopbackEngineFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function; without this check the
    // next statement would still use mService.
    if (HasFatalFailure()) return;
    mLibrary =
        std::make_unique<test::ScriptedServiceFake>(*mService, "nevrin", "library", "metrics-e2e");
    initPlayer([this](PlayerConfig& config) {
      config.streamingConcurrencyCheck = false;
      // The upload address is the only one that leads to the scripted endpoint; the others name
      // port 1 on loopback. The stream is a temporary, so the file is flushed and closed before
      // this callback returns.
      std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
          << R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
          << R"("metrics": {"timeOut": 1},)"
          << R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}},)"
          << R"("endpoints": {"kolvast_global": "http://127.0.0.1:1/", ")"
          << config.vexlConfig.marketplaceId
          << R"(": {"kolvast": "http://127.0.0.1:1/", "nevrinV3": ")" << mLibrary->endpoint()
          << R"("}}}})";
    });
  }
  // The "flexEventName" of every flex event the service received so far.
  std::vector<std::string> receivedFlexNames() const {
    std::vector<std::string> names;
    for (const test::ScriptedRequest& request : mLibrary->requests()) {
      if (request.op != "reportClientActions") continue;
      rapidjson::Document body;
      body.Parse(request.body.c_str());
      // A body that does not parse leaves the document null, so it is skipped here like one
      // without an action list.
      if (!body.IsObject() || !body.HasMember("clientActionList")) continue;
      for (const auto& event : body["clientActionList"].GetArray()) {
        const auto& details = event["additionalDetails"];
        if (details.HasMember("flexEventName"))
          names.push_back(details["flexEventName"].GetString());
      }
    }
    return names;
  }

  std::unique_ptr<test::ScriptedServiceFake> mLibrary;
  inline static std::unique_ptr<test::MediaFolder> sMedia;
  inline static std::string sTone;
};

TEST_F(MetricsUploadEndToEndTest, ThePlaybacksEventsReachTheLibraryService) {
  // The host's listener gives the token the uploads carry.
  mPlayer->refreshCredentials();
  test::ServedFiles files(*mService);
  files.add("metrics-tone.m4a", sTone);
  const std::string uri =
      "https://127.0.0.1:" + std::to_string(mService->httpsPort()) + "/metrics-tone.m4a";
  const TrackListResult result = mPlayer->play({uri});
  ASSERT_EQ(result.entries.size(), 1u);
  const std::string id = std::to_string(result.entries[0].sequenceId);
  // Waiting for the end first gives the upload the whole timeout below, not what the playback
  // leaves of it.
  ASSERT_TRUE(mPlaybackListener->log.waitFor("finishedPlayback(" + id + ")"));

  // The flush timer runs every second; the transfer of the track is among
  // the events uploaded.
  const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
  auto hasTransfer = [this] {
    for (const std::string& name : receivedFlexNames()) {
      if (name.find("CDNTransfer") != std::string::npos) return true;
    }
    return false;
  };
  while (!hasTransfer() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Asks once more, so an event that arrived during the last sleep still counts.
  ASSERT_TRUE(hasTransfer()) << "flex events received: " << receivedFlexNames().size();
  // Covers requests of every operation, not just reportClientActions. The assertion above
  // guarantees at least one, so the loop cannot pass by being empty.
  for (const test::ScriptedRequest& request : mLibrary->requests()) {
    EXPECT_EQ(request.header("x-tvn-access-token"), "token");
  }
}

}  // namespace
}  // namespace plenkor
