// The signed-in customer through the public API: the customer's home asked
// of the loopback account service when credentials arrive, the deferred play
// that waits for it, and the subscription tiers kept across restarts.
#include "engine/EngineTestSupport.h"
#include "services/AccountServiceTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"
#include "support/TestService.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "core/Dispatcher.h"
#include "services/CustomerSubscription.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// Started on first use and stopped when the program ends.
TestService& accountLoopback() {
  static TestService service;
  return service;
}

class AccountEndToEndTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    mMedia = std::make_unique<MediaFolder>("plenkor-account");
    mTrack = fileUri(mMedia->makeTone("a.flac", 44100, 0.3));
    mAccount = std::make_unique<AccountService>(accountLoopback(), "engine-account");
    mAuthenticationListener->accessToken = "engine-token";
  }
  void TearDown() override {
    EngineFixture::TearDown();
    mMedia.reset();
  }

  // Initialises a new player against the account service; `adjust` changes
  // the host's configuration. Returns once the stored data has loaded.
  void start(const std::function<void(PlayerConfig&)>& adjust = {}) {
    LogCapture log;
    mPlayer = createPlayer();
    PlayerConfig config = makeConfig(mAccount->settings("", "\"MKT-AU\",\"MKT-US\""));
    config.authStrategy = 0;
    if (adjust) adjust(config);
    const EngineError result = mPlayer->init(config, ClientInfo{"v", "os", "device", "desktop"}, 0);
    ASSERT_EQ(result.code, EngineError::kNoError) << result.description;
    ASSERT_TRUE(log.waitFor("Customer info has been loaded", kPoolTimeout));
    // The home sync the load asked for has run.
    ASSERT_TRUE(drain(Dispatcher::kIOThread));
    ASSERT_TRUE(drain(Dispatcher::kMainThread));
  }

  static std::string tiers() {
    return std::to_string(CustomerSubscription::hasTavorSubscription()) +
           std::to_string(CustomerSubscription::hasQuendralSubscription()) +
           std::to_string(CustomerSubscription::hasTolmirSubscription());
  }

  std::unique_ptr<MediaFolder> mMedia;
  std::string mTrack;
  std::unique_ptr<AccountService> mAccount;
};

TEST_F(AccountEndToEndTest, CredentialsFetchTheHomeThenTheDeferredPlayRunsAndTheTiersFollow) {
  mAccount->setHome("MKT-US", "US", "customer-9");
  mAccount->setBenefits(
      R"({"TAVOR_MUSIC_CONTENT_ACCESS":"true","QUENDRAL_PLAYBACK_ACCESS":true,"QUENDRAL_TOLMIR_ACCESS":"false"})");
  start([](PlayerConfig& config) { config.vexlConfig.marketplaceId.clear(); });
  std::mutex seenMutex;
  std::vector<std::string> seenAtHome;
  CustomerSubscription::registerCustomerHomeCallback([&] {
    const ServiceEndpoints endpoints = Config::getEndpoints();
    std::lock_guard<std::mutex> lock(seenMutex);
    seenAtHome.push_back(endpoints.customerId + "/" + endpoints.marketplaceId + "/" +
                         endpoints.musicTerritory);
  });

  LogCapture log;
  const TrackListResult result = mPlayer->play({mTrack});
  ASSERT_EQ(result.error.code, EngineError::kNoError);
  ASSERT_TRUE(log.waitFor("Customer home sync pending. Deferring play action.", kPoolTimeout));
  ASSERT_TRUE(drain(Dispatcher::kMainThread));
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  EXPECT_EQ(0u, mAccount->count("retrieveCustomerHome"));

  mPlayer->refreshCredentials();
  const std::string id = std::to_string(result.entries[0].sequenceId);
  ASSERT_TRUE(mPlaybackListener->log.waitFor("startedPlayback(" + id + ")"));
  ASSERT_TRUE(
      log.waitFor("Received subscription status from Kolvast, tavor: 1, quendral: 0, "
                  "tolmir: 0",
                  kPoolTimeout));
  // The line is logged before the flags are stored, in the same IO task.
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  EXPECT_EQ("100", tiers());

  const rapidjson::Document requests = mAccount->requests();
  ASSERT_EQ(2u, requests.Size());
  const rapidjson::Value& home = requests[0];
  EXPECT_STREQ("retrieveCustomerHome", home["operation"].GetString());
  EXPECT_STREQ(("/account/" + mAccount->tag() + "/global/retrieveCustomerHome").c_str(),
               home["target"].GetString());
  EXPECT_EQ("test.Account.retrieveCustomerHome", AccountService::header(home, "X-Tvn-Target"));
  EXPECT_EQ("engine-token", AccountService::header(home, "x-tvn-access-token"));
  EXPECT_EQ(std::string::npos, std::string(home["body"].GetString()).find("customerId"));
  const rapidjson::Value& benefits = requests[1];
  EXPECT_STREQ("isAccountValid", benefits["operation"].GetString());
  EXPECT_STREQ(("/account/" + mAccount->tag() + "/isAccountValid").c_str(),
               benefits["target"].GetString());
  const std::string body = benefits["body"].GetString();
  EXPECT_NE(std::string::npos, body.find(R"("customerId":"customer-9")")) << body;
  EXPECT_NE(std::string::npos, body.find(R"("verbose":true)")) << body;

  // The home was in the settings when it was announced, before the kept
  // play ran.
  std::lock_guard<std::mutex> lock(seenMutex);
  EXPECT_EQ(std::vector<std::string>{"customer-9/MKT-US/US"}, seenAtHome);
  EXPECT_TRUE(log.containing("no credentials are installed").size() == 1u);
}

TEST_F(AccountEndToEndTest, AMissingAccountFailsTheDeferredPlay) {
  mAccount->setAccountMissing();
  start([](PlayerConfig& config) { config.vexlConfig.marketplaceId.clear(); });
  const TrackListResult result = mPlayer->play({mTrack});
  ASSERT_EQ(result.error.code, EngineError::kNoError);
  ASSERT_TRUE(drain(Dispatcher::kMainThread));
  mPlayer->refreshCredentials();
  const std::string id = std::to_string(result.entries[0].sequenceId);
  EXPECT_TRUE(mPlaybackListener->log.waitFor("trackInitFailed(" + id + ","));
  EXPECT_TRUE(mPlaybackListener->log.starting("startedPlayback").empty());
  EXPECT_EQ(1u, mAccount->count("retrieveCustomerHome"));
  EXPECT_EQ(0u, mAccount->count("isAccountValid"));
}

TEST_F(AccountEndToEndTest, TiersSurviveARestartWithoutWipingTheHostsHome) {
  start();
  {
    LogCapture log;
    mPlayer->setCustomerBenefits(1, 0, 7);
    EXPECT_EQ("101", tiers());
    ASSERT_TRUE(log.waitFor("The data was stored", kPoolTimeout));
  }
  shutdownEverything();
  mPlayer.reset();

  // The record was saved before any sync: its empty strings leave the home
  // that the host gives this time.
  LogCapture log;
  start([](PlayerConfig& config) {
    config.vexlConfig.customerId = "customer-next";
    config.vexlConfig.marketplaceId = "MKT-US";
  });
  EXPECT_EQ(1u, log.containing("The data was loaded successfully").size());
  EXPECT_EQ("101", tiers());
  const ServiceEndpoints endpoints = Config::getEndpoints();
  EXPECT_EQ("customer-next", endpoints.customerId);
  EXPECT_EQ("MKT-US", endpoints.marketplaceId);
  EXPECT_EQ("US", endpoints.musicTerritory);

  // A purge on shutdown leaves nothing for the next start.
  mPlayer->shutdown(true);
  shutdownEverything();
  mPlayer.reset();
  LogCapture afterPurge;
  start();
  EXPECT_EQ(1u, afterPurge.containing("The data was loaded with an error").size());
  EXPECT_EQ("000", tiers());
}

}  // namespace
}  // namespace test
}  // namespace plenkor
