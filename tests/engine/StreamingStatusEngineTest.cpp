// Streaming-status reports through the public Player API: a library track
// whose file the locator service points at (over HTTPS) is played, paused and
// stopped by the service's concurrency limit, and the host hears of it.
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/FakeLocator.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"
#include "support/ServedFiles.h"
#include "support/TestServiceFixture.h"

#include "config/Config.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

using test::EngineFixture;

class StreamingStatusEngineTest : public EngineFixture {
 protected:
  static void SetUpTestSuite() {
    test::SuiteTestService::start();
    sMedia = std::make_unique<test::MediaFolder>("plenkor-status-engine");
    sTrack = sMedia->makeTone("track.m4a", 44100, 4.0,
                              {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"});
  }
  static void TearDownTestSuite() {
    test::SuiteTestService::stop();
    sMedia.reset();
  }

  void SetUp() override {
    mService = test::SuiteTestService::get();
    ASSERT_TRUE(mService) << "the loopback test service is not running: "
                          << test::SuiteTestService::startError();
    ASSERT_FALSE(sTrack.empty());
    EngineFixture::SetUp();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mLocator =
        std::make_unique<test::FakeLocator>(*mService, name + "-" + std::to_string(::getpid()));
    const std::string file = name + ".m4a";
    test::ServedFiles(*mService).add(file, sTrack);
    mLocator->setUrl("TRACK", mService->httpsUrl("/" + file));
    mCaBundle =
        std::make_unique<test::ScopedEnvironment>("CURL_CA_BUNDLE", mService->caFile().c_str());
    mCertFile =
        std::make_unique<test::ScopedEnvironment>("SSL_CERT_FILE", mService->caFile().c_str());
  }
  void TearDown() override {
    EngineFixture::TearDown();
    mCertFile.reset();
    mCaBundle.reset();
  }

  // A player whose locator endpoints are the test service's, with status
  // reports going out.
  void initWithLocator() {
    initPlayer([this](PlayerConfig& config) {
      config.streamingConcurrencyCheck = false;
      std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
          << R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
          << R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}},)"
          << R"("endpoints": {)" << mLocator->endpointSettings(config.vexlConfig.marketplaceId)
          << "}}}";
    });
  }

  // The status bodies the service received, UUID-free, in arrival order.
  std::vector<std::string> statusBodies() const {
    std::vector<std::string> bodies;
    for (const test::LocatorRequest& request : mLocator->requests()) {
      if (request.op == "updateStreamingStatus") bodies.push_back(request.body);
    }
    return bodies;
  }
  bool waitForStatusBodies(size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
    while (statusBodies().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return statusBodies().size() >= count;
  }

  // The body with the two times (which depend on the moment) masked.
  static std::string withoutTimes(const std::string& body) {
    static const std::regex kTimes(R"("contentDuration":-?[0-9]+,"currentPlayTime":-?[0-9]+)");
    return std::regex_replace(body, kTimes, R"("contentDuration":D,"currentPlayTime":T)");
  }

  static std::string expectedBody(const std::string& status) {
    return R"({"customerId":"customer-1","deviceToken":{"deviceTypeId":"device-type-1","deviceId":"device-1"},)"
           R"("clientMetadata":{"clientId":"Zarnel"},"appMetadata":{"clientId":"Zarnel","appVersion":"1.0.0",)"
           R"("https":true},"contentID":{"identifier":"TRACK","identifierType":"COID"},"streamingStatus":")" +
           status + R"(","contentDuration":D,"currentPlayTime":T})";
  }

  test::TestService* mService = nullptr;
  inline static std::unique_ptr<test::MediaFolder> sMedia;
  inline static std::string sTrack;
  std::unique_ptr<test::FakeLocator> mLocator;
  std::unique_ptr<test::ScopedEnvironment> mCaBundle;
  std::unique_ptr<test::ScopedEnvironment> mCertFile;
};

TEST_F(StreamingStatusEngineTest, PlayingAndPausingALibraryTrackIsReported) {
  initWithLocator();
  const TrackListResult result = mPlayer->play({"coid://TRACK"});
  ASSERT_EQ(result.entries.size(), 1u);
  const std::string id = std::to_string(result.entries[0].sequenceId);
  ASSERT_TRUE(mPlaybackListener->log.waitFor("startedPlayback(" + id + ")"));
  ASSERT_TRUE(waitForStatusBodies(1));
  // The service's answer reaches the host as the customer's threshold.
  ASSERT_TRUE(mConcurrencyListener->log.waitFor("inactivityThresholdReceived(900)"));

  EXPECT_EQ(mPlayer->setPaused(true).code, EngineError::kNoError);
  ASSERT_TRUE(waitForStatusBodies(2));
  const std::vector<std::string> bodies = statusBodies();
  EXPECT_EQ(withoutTimes(bodies[0]), expectedBody("PLAY"));
  EXPECT_EQ(withoutTimes(bodies[1]), expectedBody("PAUSE"));
  rapidjson::Document pause;
  pause.Parse(bodies[1].c_str());
  ASSERT_TRUE(pause.IsObject());
  EXPECT_NEAR(static_cast<double>(pause["contentDuration"].GetInt64()), 4000.0, 50.0);
  // The locator's own requests: the URL first, then the reports.
  EXPECT_EQ(mLocator->requests().front().op, "getStreamingURLs");
}

TEST_F(StreamingStatusEngineTest, TheConcurrencyLimitStopsPlaybackAndTellsTheHost) {
  mLocator->setStatusAnswer(test::FakeLocator::concurrencyLimitAnswer());
  initWithLocator();
  const TrackListResult result = mPlayer->play({"coid://TRACK"});
  ASSERT_EQ(result.entries.size(), 1u);
  const std::string id = std::to_string(result.entries[0].sequenceId);
  ASSERT_TRUE(mConcurrencyListener->log.waitFor("maximumConcurrencyReached(" + id + ",1)"));
  ASSERT_TRUE(mPlaybackListener->log.waitFor("playbackPaused(1)"));
  EXPECT_TRUE(mPlayer->isPaused());
  // The customer's threshold comes with the answer all the same.
  EXPECT_TRUE(mConcurrencyListener->log.waitFor("inactivityThresholdReceived(600)"));
}

// Keeps what the host was told of the other streams as well.
class StreamsKeepingListener : public test::RecordingConcurrencyListener {
 public:
  void maximumConcurrencyReached(int32_t id,
                                 const std::vector<StreamingStatusResponse>& responses) override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStreams = responses;
    }
    RecordingConcurrencyListener::maximumConcurrencyReached(id, responses);
  }
  std::vector<StreamingStatusResponse> streams() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStreams;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<StreamingStatusResponse> mStreams;
};

TEST_F(StreamingStatusEngineTest, AnswersMissingWhatTheEngineReliesOnReachNoListener) {
  const std::string entry =
      R"({"contentID":{"identifier":"OTHER","identifierType":"COID"},"deviceToken":{"deviceTypeId":"t","deviceId":"%s"},)"
      R"("deviceName":"Kitchen","streamingStatus":"PLAY","elapsedTime":%s})";
  const auto answer = [&entry](const std::string& requestId, const std::string& deviceId,
                               const std::string& elapsed) {
    std::string list = std::regex_replace(entry, std::regex("%s"), deviceId,
                                          std::regex_constants::format_first_only);
    list = std::regex_replace(list, std::regex("%s"), elapsed,
                              std::regex_constants::format_first_only);
    return R"({"statusCode":"MAX_CONCURRENCY_REACHED","statusMessage":"limit",)" + requestId +
           R"("inactivityThreshold":600,"streamingStatusResponseList":[)" + list + "]}";
  };
  struct Case {
    const char* what;
    std::string answer;
    bool heard;
  };
  const std::vector<Case> cases = {
      {"no request id", answer("", "device-2", "42"), false},
      {"an empty device id", answer(R"("requestId":"r",)", "", "42"), false},
      {"an elapsed time beyond 32 bits", answer(R"("requestId":"r",)", "device-2", "3000000000"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto listener = std::make_shared<StreamsKeepingListener>();
    mConcurrencyListener = listener;
    mLocator = std::make_unique<test::FakeLocator>(*mService, mLocator->tag() + "x");
    const std::string file = "answers.m4a";
    test::ServedFiles(*mService).add(file, sTrack);
    mLocator->setUrl("TRACK", mService->httpsUrl("/" + file));
    mLocator->setStatusAnswer(c.answer);
    LogCapture log;
    initWithLocator();
    const TrackListResult result = mPlayer->play({"coid://TRACK"});
    ASSERT_EQ(result.entries.size(), 1u);
    const std::string id = std::to_string(result.entries[0].sequenceId);
    if (c.heard) {
      ASSERT_TRUE(listener->log.waitFor("maximumConcurrencyReached(" + id + ",1)"));
      ASSERT_EQ(listener->streams().size(), 1u);
      EXPECT_EQ(listener->streams()[0].deviceId, "device-2");
      EXPECT_EQ(listener->streams()[0].elapsedTime, 0);
    } else {
      ASSERT_TRUE(log.waitFor("Vexl request to update streaming status failed with error: ",
                              test::kPoolTimeout));
      ASSERT_TRUE(mPlaybackListener->log.waitFor("startedPlayback(" + id + ")"));
      EXPECT_FALSE(mPlayer->isPaused());
      EXPECT_TRUE(listener->log.calls().empty());
    }
    shutdownEverything();
    mPlayer.reset();
  }
}

}  // namespace
}  // namespace plenkor
