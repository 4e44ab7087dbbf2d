// What a protected-track test through the public API needs: the host that
// records each track's outcome, the player's configuration and a fixture
// that makes the player.
#pragma once

#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/FakeLocator.h"
#include "support/MediaTool.h"
#include "support/PlaybackOutcomeHost.h"
#include "support/ProtectedZelnContent.h"
#include "support/TestServiceFixture.h"

#include "CdmTestSupport.h"

#include <plenkor/Player.h>
#include <plenkor/PlayerFactory.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

using ProtectedPlaybackHost = PlaybackOutcomeHost;

// The player configuration of a protected-track test: its settings file in
// `folder`, a storage folder with a DRM folder inside, and a customer of
// "MKT-US" in "US".
inline PlayerConfig protectedPlayerConfig(const std::filesystem::path& folder,
                                          const std::string& settingsJson) {
  PlayerConfig config;
  config.configFilePath = (folder / "settings.json").string();
  std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc) << settingsJson;
  config.storageFolder = (folder / "storage").string();
  std::filesystem::create_directories(config.storageFolder);
  config.drmFolder = (folder / "storage" / "DRM").string();
  config.vexlConfig.customerId = "customer-1";
  config.vexlConfig.deviceTypeId = "device-type-1";
  config.vexlConfig.deviceId = "device-1";
  config.vexlConfig.appVersion = "1.0.0";
  config.vexlConfig.marketplaceId = "MKT-US";
  config.vexlConfig.musicTerritory = "US";
  return config;
}

// A player from the public factory for protected tracks: the fake locator
// under `tag`, only the service's CA trusted (the segments are on its HTTPS
// port), and the wav: device writing `mWav`.
class ProtectedPlayerFixture : public TestServiceFixture {
 protected:
  ProtectedPlayerFixture(std::string tag, const std::string& mediaPrefix)
      : mTag(std::move(tag)), mMedia(mediaPrefix), mWav(mMedia.path("rendered.wav")) {}

  void SetUp() override {
    TestServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    mLocator = std::make_unique<FakeLocator>(service(), mTag);
    mEnvironment.push_back(
        std::make_unique<ScopedEnvironment>("CURL_CA_BUNDLE", service().caFile().c_str()));
    mEnvironment.push_back(
        std::make_unique<ScopedEnvironment>("SSL_CERT_FILE", service().caFile().c_str()));
    mEnvironment.push_back(
        std::make_unique<ScopedEnvironment>("PLENKOR_AUDIO_DEVICE", ("wav:" + mWav).c_str()));
  }

  void TearDown() override {
    if (mPlayer) mPlayer->shutdown(false);
    mPlayer.reset();
    mEnvironment.clear();
  }

  // Makes and initialises the player with a device certificate and settings
  // that point at the fake locator.
  void startPlayer() {
    const std::string certificate = (mFolder.path() / "device.cert").string();
    ASSERT_TRUE(writeProtectedZelnCertificate(certificate));
    const PlayerConfig config =
        protectedPlayerConfig(mFolder.path(), protectedZelnSettings(*mLocator, certificate));
    mPlayer = PlayerFactory::create(mHost, mHost, std::make_shared<SilentMetricsListener>(),
                                    std::make_shared<SilentAuthenticationListener>(),
                                    std::make_shared<SilentConcurrencyListener>(),
                                    std::make_shared<cdmtest::SwitchableNetwork>());
    const EngineError init = mPlayer->init(config, ClientInfo{"v", "os", "device", "desktop"}, 0);
    ASSERT_EQ(init.code, EngineError::kNoError) << init.description;
  }

  const std::string mTag;
  std::unique_ptr<FakeLocator> mLocator;
  MediaFolder mMedia;
  cdmtest::TempFolder mFolder;
  const std::string mWav;
  std::vector<std::unique_ptr<ScopedEnvironment>> mEnvironment;
  std::shared_ptr<ProtectedPlaybackHost> mHost = std::make_shared<ProtectedPlaybackHost>();
  std::shared_ptr<Player> mPlayer;
};

}  // namespace test
}  // namespace plenkor
