// A downloaded protected track played through the public API as a host plays
// it: a player from the factory with a DRM folder and device certificate, a
// download coordinator made by the host (which opens the download stores),
// the track written into those stores as a finished download leaves it, and
// "zeln_downloaded://<id>" rendered by the wav: device. The stored fragments
// never touch the network; what was heard is the clear FLAC source, sample
// for sample.
#include "DownloadCoordinatorSupport.h"
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "storage/DownloadStorage.h"
#include "storage/SegmentIdentifier.h"
#include "support/DispatcherFixture.h"
#include "support/FakeLocator.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/PlaybackOutcomeHost.h"
#include "support/ProtectedZelnContent.h"
#include "support/QuietDownloadListener.h"
#include "support/ServedFiles.h"
#include "support/SmallVolume.h"
#include "support/StoredDownloadTrack.h"
#include "support/TestServiceFixture.h"

#include <plenkor/AuthenticationListener.h>
#include <plenkor/ConcurrencyListener.h>
#include <plenkor/DownloadCoordinator.h>
#include <plenkor/LoggingListener.h>
#include <plenkor/MetricsListener.h>
#include <plenkor/NetworkStatusProvider.h>
#include <plenkor/PlaybackListener.h>
#include <plenkor/Player.h>
#include <plenkor/PlayerFactory.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

constexpr char kOfflinePlayerTrackId[] = "B0OFFLINEAPI";

class OfflinePlayerTest : public test::TestServiceFixture {
 protected:
  void SetUp() override {
    TestServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    mLocator = std::make_unique<test::FakeLocator>(service(), "offline-player");
    service().fetch("/_locator/" + mLocator->tag() + "/key?kid=" + test::kCencTestKeyIdHex +
                    "&key=" + test::kCencTestKeyHex);
    mEnvironment.push_back(std::make_unique<test::ScopedEnvironment>("PLENKOR_AUDIO_DEVICE", ("wav:" + mWav).c_str()));
  }

  void TearDown() override {
    if (mPlayer) mPlayer->shutdown(false);
    mPlayer.reset();
    mEnvironment.clear();
  }

  // A player initialised with a DRM folder and certificate, and its download
  // coordinator over a primary location under the test's folder.
  void startPlayer() {
    const std::string certificate = mMedia.path("device.cert");
    ASSERT_TRUE(test::writeProtectedZelnCertificate(certificate));
    PlayerConfig config;
    config.configFilePath = mMedia.path("settings.json");
    std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
        << test::protectedZelnSettings(*mLocator, certificate);
    config.storageFolder = mMedia.path("storage");
    std::filesystem::create_directories(config.storageFolder);
    config.drmFolder = mMedia.path("storage/DRM");
    config.vexlConfig.customerId = "customer-1";
    config.vexlConfig.deviceTypeId = "device-type-1";
    config.vexlConfig.deviceId = "device-1";
    config.vexlConfig.appVersion = "1.0.0";
    config.vexlConfig.marketplaceId = "MKT-US";
    config.vexlConfig.musicTerritory = "US";
    mPlayer = PlayerFactory::create(mHost, mHost, std::make_shared<test::SilentMetricsListener>(),
                                    std::make_shared<test::SilentAuthenticationListener>(),
                                    std::make_shared<test::SilentConcurrencyListener>(),
                                    std::make_shared<test::SettableNetworkProvider>());
    const EngineError init = mPlayer->init(config, ClientInfo{"v", "os", "device", "desktop"}, 0);
    ASSERT_EQ(init.code, EngineError::kNoError) << init.description;

    DownloadCoordinatorConfig downloads;
    downloads.primaryDownloadStoragePath = mPrimary.string();
    downloads.downloadStoragePath = mMedia.path("owned");
    downloads.concurrentDownloadLimit = 1;
    downloads.maximumStorageSizeMB = 1 << 20;
    std::filesystem::create_directories(mPrimary);
    mCoordinator = mPlayer->createDownloadCoordinator(downloads, std::make_shared<test::QuietDownloadListener>());
    ASSERT_TRUE(mCoordinator);
    for (int round = 0; round < 50 && !DownloadStorage::isInitialized(); ++round) {
      test::drain(Dispatcher::kMainThread);
      test::drain(Dispatcher::kIOThread);
    }
    ASSERT_TRUE(DownloadStorage::isInitialized());
  }

  bool deleteStoredFragment(uint32_t index) const {
    const std::string name = std::string(kOfflinePlayerTrackId) + ".High." + std::to_string(index);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mPrimary)) {
      if (entry.path().filename() == name) return std::filesystem::remove(entry.path());
    }
    return false;
  }

  std::unique_ptr<test::FakeLocator> mLocator;
  test::MediaFolder mMedia{"plenkor-offline-player"};
  const std::string mWav = mMedia.path("rendered.wav");
  std::filesystem::path mPrimary = mMedia.folder() / "downloads";
  std::vector<std::unique_ptr<test::ScopedEnvironment>> mEnvironment;
  std::shared_ptr<test::PlaybackOutcomeHost> mHost = std::make_shared<test::PlaybackOutcomeHost>();
  std::shared_ptr<Player> mPlayer;
  std::shared_ptr<DownloadCoordinator> mCoordinator;
};

TEST_F(OfflinePlayerTest, StoredTrackPlaysToTheEndAsTheClearSource) {
  struct Case {
    const char* name;
    // A stored fragment whose copy is gone, or -1.
    int deleted;
  };
  const Case cases[] = {{"every fragment stored", -1}, {"fragment 2 streamed instead", 2}};
  const test::StoredDashMedia clear = test::makeFlacDash(service(), "offline-player-clear", 4, false);
  ASSERT_TRUE(clear.made);
  const std::string clearPath = mMedia.path("clear.mp4");
  ASSERT_TRUE(test::writeFileBytes(clearPath, clear.streamBytes));
  const std::vector<float> expected =
      test::withoutLeadingSilence(test::stereoFloatDecode(clearPath));
  ASSERT_FALSE(expected.empty());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::StoredDashMedia media =
        test::makeFlacDash(service(), "offline-player-" + std::to_string(c.deleted + 1), 4, true);
    ASSERT_TRUE(media.made);
    mHost = std::make_shared<test::PlaybackOutcomeHost>();
    startPlayer();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(test::storeDownloadedTrack(kOfflinePlayerTrackId, media, mPrimary));
    if (c.deleted >= 0) {
      ASSERT_TRUE(deleteStoredFragment(static_cast<uint32_t>(c.deleted)));
    }

    const TrackListResult result =
        mPlayer->play({std::string("zeln_downloaded://") + kOfflinePlayerTrackId});
    ASSERT_EQ(result.error.code, EngineError::kNoError) << result.error.description;
    ASSERT_EQ(result.entries.size(), 1u);
    EXPECT_EQ(mHost->awaitOutcome(), "finished " + std::to_string(result.entries[0].sequenceId))
        << mHost->errors();
    mPlayer->shutdown(false);
    mPlayer.reset();
    mCoordinator.reset();

    // Only a fragment whose stored copy is gone is asked of the network.
    std::vector<std::string> expectedRanges;
    if (c.deleted >= 0) {
      std::shared_ptr<DASHManifest> manifest;
      DASHParser::parseOnDemandManifest(
          media.mpd, TrackURI("zeln://x"),
          [&manifest](std::shared_ptr<TrackManifest> parsed) {
            manifest = std::dynamic_pointer_cast<DASHManifest>(parsed);
          },
          [](const Error&) {}, std::nullopt);
      ASSERT_TRUE(manifest);
      const FragmentLocator& locator = manifest->getFragment(c.deleted, 0);
      expectedRanges.push_back("bytes=" + std::to_string(locator.rangeStart) + "-" +
                               std::to_string(locator.rangeEnd));
    }
    EXPECT_EQ(test::ServedFiles(service()).ranges(media.streamName), expectedRanges);
    // FLAC is lossless: what was heard is the source itself.
    EXPECT_TRUE(test::soundsLikeClearRendition(mWav, expected, 1e-6f));
    std::filesystem::remove_all(mPrimary);
    std::filesystem::remove_all(mMedia.path("storage"));
  }
}

TEST_F(OfflinePlayerTest, AStoredTrackPlaysFromAFullVolumeAndMoreIsRefusedAsStorage) {
  // The download location on a volume of its own that the test fills.
  test::SmallVolume volume(32 << 20);
  if (!volume.mounted()) GTEST_SKIP() << "no memory file system could be mounted (needs root)";
  mPrimary = volume / "downloads";
  const test::StoredDashMedia clear = test::makeFlacDash(service(), "offline-full-clear", 4, false);
  const test::StoredDashMedia media = test::makeFlacDash(service(), "offline-full", 4, true);
  ASSERT_TRUE(clear.made && media.made);
  const std::string clearPath = mMedia.path("clear.mp4");
  ASSERT_TRUE(test::writeFileBytes(clearPath, clear.streamBytes));
  const std::vector<float> expected =
      test::withoutLeadingSilence(test::stereoFloatDecode(clearPath));
  ASSERT_FALSE(expected.empty());

  startPlayer();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::storeDownloadedTrack(kOfflinePlayerTrackId, media, mPrimary));
  mPlayer->shutdown(false);
  mPlayer.reset();
  mCoordinator.reset();
  ASSERT_TRUE(volume.fill());

  // The next start, on the full volume: the stores open, the track is found
  // and plays from them, none of it from the network.
  mHost = std::make_shared<test::PlaybackOutcomeHost>();
  startPlayer();
  ASSERT_FALSE(HasFatalFailure());
  const std::string uri = std::string("zeln_downloaded://") + kOfflinePlayerTrackId;
  EXPECT_TRUE(mCoordinator->isAvailableOffline(std::string("zeln://") + kOfflinePlayerTrackId).has_value());
  const TrackListResult result = mPlayer->play({uri});
  ASSERT_EQ(result.error.code, EngineError::kNoError) << result.error.description;
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(mHost->awaitOutcome(), "finished " + std::to_string(result.entries[0].sequenceId))
      << mHost->errors();

  // What no longer fits is refused as a full volume.
  auto answered = std::make_shared<std::promise<Error>>();
  std::future<Error> answer = answered->get_future();
  DownloadStorage::setSegment(SegmentIdentifier(TrackURI("zeln://B0MORE"), PlayerAudioQuality::High, 0), 0,
                              std::string(4096, 'm'),
                              [answered](const std::string&, const Error& error) { answered->set_value(error); });
  ASSERT_EQ(answer.wait_for(test::kPoolTimeout), std::future_status::ready);
  EXPECT_EQ(answer.get(), Error::kStorageFull);
  mPlayer->shutdown(false);
  mPlayer.reset();
  mCoordinator.reset();
  EXPECT_TRUE(test::ServedFiles(service()).ranges(media.streamName).empty());
  EXPECT_TRUE(test::soundsLikeClearRendition(mWav, expected, 1e-6f));
}

}  // namespace
}  // namespace plenkor
