// A protected "zeln" track through the public API, as a host plays it: the
// engine has a DRM folder and a device certificate, the fake locator answers
// the track's manifest (a plain protection header, encrypted ffmpeg-made
// fragments) and its licence request, and the wav: device renders it.
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/FakeLocator.h"
#include "support/MediaTool.h"
#include "support/ProtectedZelnContent.h"
#include "support/TestServiceFixture.h"

#include "CdmTestSupport.h"
#include "ProtectedPlaybackHost.h"

#include <plenkor/LoggingListener.h>
#include <plenkor/NetworkStatusProvider.h>
#include <plenkor/PlaybackListener.h>
#include <plenkor/Player.h>
#include <plenkor/PlayerFactory.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

class ProtectedZelnPlaybackTest : public test::TestServiceFixture {
 protected:
  void SetUp() override {
    TestServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    mLocator = std::make_unique<test::FakeLocator>(service(), "protected-zeln-api");
    // The segments are on the service's HTTPS port; only its CA is trusted.
    mEnvironment.push_back(std::make_unique<test::ScopedEnvironment>("CURL_CA_BUNDLE", service().caFile().c_str()));
    mEnvironment.push_back(std::make_unique<test::ScopedEnvironment>("SSL_CERT_FILE", service().caFile().c_str()));
    mEnvironment.push_back(std::make_unique<test::ScopedEnvironment>("PLENKOR_AUDIO_DEVICE", ("wav:" + mWav).c_str()));
  }

  void TearDown() override {
    if (mPlayer) mPlayer->shutdown(false);
    mPlayer.reset();
    mEnvironment.clear();
  }

  std::unique_ptr<test::FakeLocator> mLocator;
  test::MediaFolder mMedia{"plenkor-protected-zeln"};
  cdmtest::TempFolder mFolder;
  const std::string mWav = mMedia.path("rendered.wav");
  std::vector<std::unique_ptr<test::ScopedEnvironment>> mEnvironment;
  std::shared_ptr<test::ProtectedPlaybackHost> mHost = std::make_shared<test::ProtectedPlaybackHost>();
  std::shared_ptr<Player> mPlayer;
};

TEST_F(ProtectedZelnPlaybackTest, PlaysToTheEndThroughOneLicenceRequest) {
  const test::CencDashContent content = test::makeProtectedZeln(service(), *mLocator, "protected-zeln-api");
  ASSERT_TRUE(content.made);
  const std::vector<float> clear = test::clearRenditionSamples(content, mMedia);
  ASSERT_FALSE(clear.empty());

  const std::string certificate = (mFolder.path() / "device.cert").string();
  ASSERT_TRUE(test::writeProtectedZelnCertificate(certificate));
  const PlayerConfig config =
      test::protectedPlayerConfig(mFolder.path(), test::protectedZelnSettings(*mLocator, certificate));
  mPlayer = PlayerFactory::create(mHost, mHost, std::make_shared<test::SilentMetricsListener>(),
                                  std::make_shared<test::SilentAuthenticationListener>(),
                                  std::make_shared<test::SilentConcurrencyListener>(),
                                  std::make_shared<cdmtest::SwitchableNetwork>());
  const EngineError init = mPlayer->init(config, ClientInfo{"v", "os", "device", "desktop"}, 0);
  ASSERT_EQ(init.code, EngineError::kNoError) << init.description;
  const TrackListResult result = mPlayer->play({std::string("zeln://") + test::kProtectedZelnId});
  ASSERT_EQ(result.error.code, EngineError::kNoError) << result.error.description;
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(mHost->awaitOutcome(), "finished " + std::to_string(result.entries[0].sequenceId)) << mHost->errors();
  mPlayer->shutdown(false);

  EXPECT_TRUE(test::isOneStreamingLicenceRequest(service().fetch("/_locator/" + mLocator->tag() + "/licenses"),
                                                 test::protectedZelnLicenceRequest()));

  EXPECT_TRUE(test::soundsLikeClearRendition(mWav, clear));
}

}  // namespace
}  // namespace plenkor
