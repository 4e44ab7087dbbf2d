// A downloaded protected track played through the public API as a host plays
// it: a player from the factory with a DRM folder and device certificate, a
// download coordinator made by the host (which opens the download stores),
// the track written into those stores as a finished download leaves it, and
// "zeln_downloaded://<id>" rendered by the wav: device. The stored fragments
// never touch the network; what was heard is the clear FLAC source, sample
// for sample.
#include "DownloadCoordinatorSupport.h"
#include "core/Log.h"
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "storage/DownloadStorage.h"
#include "storage/SegmentIdentifier.h"
#include "support/DamagedFile.h"
#include "support/DispatcherFixture.h"
#include "support/FakeLocator.h"
#include "support/LogCapture.h"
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

#include <algorithm>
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
    mEnvironment.push_back(
        std::make_unique<test::ScopedEnvironment>("PLENKOR_AUDIO_DEVICE", ("wav:" + mWav).c_str()));
  }

  void TearDown() override {
    if (mPlayer) mPlayer->shutdown(false);
    mPlayer.reset();
    mEnvironment.clear();
  }

  // A player initialised with a DRM folder and certificate, and its download
  // coordinator over the primary location under the test's folder.
  void startPlayer() { startPlayerAt(mPrimary, {}); }

  // The same over the locations given.
  void startPlayerAt(const std::filesystem::path& primary,
                     const std::vector<std::filesystem::path>& additional) {
    const std::string certificate = mMedia.path("device.cert");
    ASSERT_TRUE(test::writeProtectedZelnCertificate(certificate));
    PlayerConfig config;
    config.configFilePath = mMedia.path("settings.json");
    std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
        << test::protectedZelnSettings(*mLocator, certificate);
    config.storageFolder = mStorageFolder.string();
    std::filesystem::create_directories(config.storageFolder);
    config.drmFolder = (mStorageFolder / "DRM").string();
    config.vexlConfig.customerId = "customer-1";
    config.vexlConfig.deviceTypeId = "device-type-1";
    config.vexlConfig.deviceId = "device-1";
    config.vexlConfig.appVersion = "1.0.0";
    config.vexlConfig.marketplaceId = "MKT-US";
    config.vexlConfig.musicTerritory = "US";
    mPlayer = PlayerFactory::create(mHost, mHost, std::make_shared<test::SilentMetricsListener>(),
                                    std::make_shared<test::SilentAuthenticationListener>(),
                                    std::make_shared<test::SilentConcurrencyListener>(), mNetwork);
    const EngineError init = mPlayer->init(config, ClientInfo{"v", "os", "device", "desktop"}, 0);
    ASSERT_EQ(init.code, EngineError::kNoError) << init.description;

    DownloadCoordinatorConfig downloads;
    downloads.primaryDownloadStoragePath = primary.string();
    if (!additional.empty()) {
      downloads.additionalDownloadStoragePaths.emplace();
      for (const auto& path : additional)
        downloads.additionalDownloadStoragePaths->push_back(path.string());
    }
    downloads.downloadStoragePath = mMedia.path("owned");
    downloads.concurrentDownloadLimit = 1;
    downloads.maximumStorageSizeMB = 1 << 20;
    std::filesystem::create_directories(primary);
    mCoordinator = mPlayer->createDownloadCoordinator(
        downloads, std::make_shared<test::QuietDownloadListener>());
    ASSERT_TRUE(mCoordinator);
    ASSERT_TRUE(test::awaitDownloadStorageOpened());
  }

  // The clear source of a stored track, as ffmpeg decodes it from its first
  // sound: what a play must be heard as.
  std::vector<float> clearSourcePcm(const std::string& name) {
    const test::StoredDashMedia clear = test::makeFlacDash(service(), name, 4, false);
    if (!clear.made) return {};
    const std::string clearPath = mMedia.path("clear.mp4");
    if (!test::writeFileBytes(clearPath, clear.streamBytes)) return {};
    return test::withoutLeadingSilence(test::stereoFloatDecode(clearPath));
  }

  std::filesystem::path storedFragmentFile(uint32_t index) const {
    return storedFragmentFile(index, mPrimary);
  }

  static std::filesystem::path storedFragmentFile(uint32_t index,
                                                  const std::filesystem::path& location) {
    const std::string name = std::string(kOfflinePlayerTrackId) + ".High." + std::to_string(index);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(location)) {
      if (entry.path().filename() == name) return entry.path();
    }
    return {};
  }

  bool deleteStoredFragment(uint32_t index) const {
    const std::filesystem::path file = storedFragmentFile(index);
    return !file.empty() && std::filesystem::remove(file);
  }

  std::unique_ptr<test::FakeLocator> mLocator;
  test::MediaFolder mMedia{"plenkor-offline-player"};
  const std::string mWav = mMedia.path("rendered.wav");
  std::filesystem::path mPrimary = mMedia.folder() / "downloads";
  // The location of an earlier primary store, now an additional one.
  const std::filesystem::path mEarlierPrimary = mMedia.folder() / "earlier-downloads";
  // The player's own stores (metrics, licences).
  std::filesystem::path mStorageFolder = mMedia.folder() / "storage";
  std::vector<std::unique_ptr<test::ScopedEnvironment>> mEnvironment;
  std::shared_ptr<test::PlaybackOutcomeHost> mHost = std::make_shared<test::PlaybackOutcomeHost>();
  std::shared_ptr<test::SettableNetworkProvider> mNetwork =
      std::make_shared<test::SettableNetworkProvider>();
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
  const std::vector<float> expected = clearSourcePcm("offline-player-clear");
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
  mStorageFolder = volume / "storage";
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
  // And a track cut off half-stored, which the next open sweeps away.
  auto halfStored = std::make_shared<std::promise<Error>>();
  std::future<Error> halfStoredAnswer = halfStored->get_future();
  DownloadStorage::setSegment(
      SegmentIdentifier(TrackURI("zeln://B0HALF"), PlayerAudioQuality::High, 0), 0,
      std::string(4096, 'h'),
      [halfStored](const std::string&, const Error& error) { halfStored->set_value(error); });
  ASSERT_EQ(halfStoredAnswer.wait_for(test::kPoolTimeout), std::future_status::ready);
  ASSERT_EQ(halfStoredAnswer.get(), Error::kNoError);
  mPlayer->shutdown(false);
  mPlayer.reset();
  mCoordinator.reset();
  ASSERT_TRUE(volume.fill());

  // The next start, on the full volume: the stores open, the track is found
  // and plays from them, none of it from the network. At info level the
  // whole run logs no error and says the volume is full at most once.
  mHost = std::make_shared<test::PlaybackOutcomeHost>();
  LogCapture capture;
  Log::instance().setLogLevel(PlayerLogLevel::Info);
  startPlayer();
  ASSERT_FALSE(HasFatalFailure());
  const std::string uri = std::string("zeln_downloaded://") + kOfflinePlayerTrackId;
  EXPECT_TRUE(
      mCoordinator->isAvailableOffline(std::string("zeln://") + kOfflinePlayerTrackId).has_value());
  const TrackListResult result = mPlayer->play({uri});
  ASSERT_EQ(result.error.code, EngineError::kNoError) << result.error.description;
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(mHost->awaitOutcome(), "finished " + std::to_string(result.entries[0].sequenceId))
      << mHost->errors();

  // What no longer fits is refused as a full volume.
  auto answered = std::make_shared<std::promise<Error>>();
  std::future<Error> answer = answered->get_future();
  DownloadStorage::setSegment(
      SegmentIdentifier(TrackURI("zeln://B0MORE"), PlayerAudioQuality::High, 0), 0,
      std::string(4096, 'm'),
      [answered](const std::string&, const Error& error) { answered->set_value(error); });
  ASSERT_EQ(answer.wait_for(test::kPoolTimeout), std::future_status::ready);
  EXPECT_EQ(answer.get(), Error::kStorageFull);
  mPlayer->shutdown(false);
  mPlayer.reset();
  mCoordinator.reset();
  // The fixture's own set-up speaks up too: its remote configuration
  // points at a closed port, and its content carries no entitlement for the
  // start-up licence refresh. Those records are not the volume's.
  const std::vector<std::string> fixtureSources = {
      "[RequestTask.cpp:", "[ConfigurationFetcher.cpp:", "[ConfigUpdater.cpp:",
      "[DRMSessionFactory.cpp:", "[DownloadLicenceUpkeep.cpp:"};
  std::string errors;
  std::vector<std::string> warnings;
  for (const CapturedRecord& record : capture.records()) {
    const bool fixture = std::any_of(
        fixtureSources.begin(), fixtureSources.end(),
        [&](const std::string& source) { return record.message.rfind(source, 0) == 0; });
    if (fixture) continue;
    if (record.level >= PlayerLogLevel::Error) errors += record.message + "\n";
    if (record.level == PlayerLogLevel::Warning) warnings.push_back(record.message);
  }
  EXPECT_EQ(errors, "");
  ASSERT_LE(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  if (!warnings.empty()) {
    EXPECT_NE(warnings[0].find("minimum amount of free space"), std::string::npos) << warnings[0];
  }
  EXPECT_TRUE(test::ServedFiles(service()).ranges(media.streamName).empty());
  EXPECT_TRUE(test::soundsLikeClearRendition(mWav, expected, 1e-6f));
}

// A stored fragment whose file was cut, emptied, changed on disk or deleted,
// in the primary location or in an additional one that held the primary
// store before: online it is fetched again, heard exact and stored again
// where it was, and the track is available offline afterwards; with no
// network, or with a network that cannot reach the service, the track fails
// once with a storage cause where the damage starts, what was heard before
// it is the source itself, and the store no longer offers the track as
// available offline.
TEST_F(OfflinePlayerTest, ADamagedStoredFragmentIsFetchedAgainOrFailsAsStorage) {
  using test::Damage;
  enum class Link { kOnline, kOffline, kUnreachable };
  struct Case {
    const char* name;
    Damage damage;
    Link link;
    bool additionalLocation;
  };
  const Case cases[] = {
      {"cut to half, online", Damage::kCut, Link::kOnline, false},
      {"emptied, online", Damage::kEmptied, Link::kOnline, false},
      {"bit-flipped, online", Damage::kFlipped, Link::kOnline, false},
      {"deleted, online", Damage::kRemoved, Link::kOnline, false},
      {"cut to half, offline", Damage::kCut, Link::kOffline, false},
      {"emptied, offline", Damage::kEmptied, Link::kOffline, false},
      {"bit-flipped, offline", Damage::kFlipped, Link::kOffline, false},
      {"deleted, offline", Damage::kRemoved, Link::kOffline, false},
      // Connected, as the network status says, but the service refuses the
      // connection: the repair that fails is no cause of its own.
      {"cut to half, service unreachable", Damage::kCut, Link::kUnreachable, false},
      {"emptied, service unreachable", Damage::kEmptied, Link::kUnreachable, false},
      {"bit-flipped, service unreachable", Damage::kFlipped, Link::kUnreachable, false},
      {"deleted, service unreachable", Damage::kRemoved, Link::kUnreachable, false},
      {"additional location, cut to half, online", Damage::kCut, Link::kOnline, true},
      {"additional location, emptied, online", Damage::kEmptied, Link::kOnline, true},
      {"additional location, bit-flipped, online", Damage::kFlipped, Link::kOnline, true},
      {"additional location, deleted, online", Damage::kRemoved, Link::kOnline, true},
      {"additional location, cut to half, offline", Damage::kCut, Link::kOffline, true},
      {"additional location, emptied, offline", Damage::kEmptied, Link::kOffline, true},
      {"additional location, bit-flipped, offline", Damage::kFlipped, Link::kOffline, true},
      {"additional location, deleted, offline", Damage::kRemoved, Link::kOffline, true},
  };
  constexpr uint32_t kDamaged = 2;
  mEnvironment.clear();
  mEnvironment.push_back(std::make_unique<test::ScopedEnvironment>("PLENKOR_AUDIO_DEVICE",
                                                                   ("wav-fast:" + mWav).c_str()));
  const test::StoredDashMedia media = test::makeFlacDash(service(), "offline-damaged", 4, true);
  ASSERT_TRUE(media.made);
  // The same track, stored with a manifest whose media lives at a loopback
  // port nothing listens on.
  test::StoredDashMedia unreachable = media;
  const std::string base = service().httpUrl("");
  ASSERT_NE(unreachable.mpd.find(base), std::string::npos);
  unreachable.mpd.replace(unreachable.mpd.find(base), base.size(), "http://127.0.0.1:1/");
  const std::vector<float> expected = clearSourcePcm("offline-damaged-clear");
  ASSERT_FALSE(expected.empty());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t rangesBefore = test::ServedFiles(service()).ranges(media.streamName).size();
    mHost = std::make_shared<test::PlaybackOutcomeHost>();
    const bool connected = c.link != Link::kOffline;
    mNetwork->set(connected ? "WIFI" : "NONE", connected);
    const test::StoredDashMedia& stored = c.link == Link::kUnreachable ? unreachable : media;
    const std::filesystem::path location = c.additionalLocation ? mEarlierPrimary : mPrimary;
    if (c.additionalLocation) {
      // Stored while that location was the primary one; the player that
      // plays it has a new primary location beside it.
      startPlayerAt(location, {});
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(test::storeDownloadedTrack(kOfflinePlayerTrackId, stored, location));
      mPlayer->shutdown(false);
      mPlayer.reset();
      mCoordinator.reset();
      startPlayerAt(mPrimary, {location});
      ASSERT_FALSE(HasFatalFailure());
    } else {
      startPlayer();
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_TRUE(test::storeDownloadedTrack(kOfflinePlayerTrackId, stored, mPrimary));
    }
    const std::filesystem::path file = storedFragmentFile(kDamaged, location);
    ASSERT_FALSE(file.empty());
    const std::string storedBytes = test::readFileBytes(file.string());
    ASSERT_TRUE(test::damageFile(file, c.damage));
    const bool removed = c.damage == Damage::kRemoved;
    const std::string damaged = removed ? std::string() : test::readFileBytes(file.string());
    // A file cut, emptied or gone is seen by its size alone: the track is
    // not offered as available offline. A changed byte is found as it is
    // read.
    const std::string uri = std::string("zeln_downloaded://") + kOfflinePlayerTrackId;
    EXPECT_EQ(mCoordinator->isAvailableOffline(uri).has_value(), c.damage == Damage::kFlipped);

    const TrackListResult result = mPlayer->play({uri});
    ASSERT_EQ(result.error.code, EngineError::kNoError) << result.error.description;
    ASSERT_EQ(result.entries.size(), 1u);
    const std::string outcome = mHost->awaitOutcome();
    const std::string id = std::to_string(result.entries[0].sequenceId);
    // What the store says once the track has been read.
    const bool availableAfter = mCoordinator->isAvailableOffline(uri).has_value();
    mPlayer->shutdown(false);
    mPlayer.reset();
    mCoordinator.reset();

    const size_t fetched =
        test::ServedFiles(service()).ranges(media.streamName).size() - rangesBefore;
    if (c.link == Link::kOnline) {
      EXPECT_EQ(outcome, "finished " + id) << mHost->errors();
      EXPECT_EQ(fetched, 1u);
      EXPECT_TRUE(test::soundsLikeClearRendition(mWav, expected, 1e-6f));
      // Stored again as it was downloaded, and so available offline.
      EXPECT_EQ(test::readFileBytes(file.string()), storedBytes);
      EXPECT_TRUE(availableAfter);
    } else {
      EXPECT_EQ(outcome.rfind("playback failed " + id + ": ", 0), 0u) << outcome;
      EXPECT_NE(outcome.find(removed ? "kContentNotFound" : "kFileReadFailed"), std::string::npos)
          << outcome;
      const std::vector<std::string> outcomes = mHost->outcomes();
      EXPECT_EQ(std::count_if(outcomes.begin(), outcomes.end(),
                              [](const std::string& o) { return o.find("failed") != o.npos; }),
                1)
          << ::testing::PrintToString(outcomes);
      EXPECT_EQ(fetched, 0u);
      // Never noise: what was heard is the start of the source, and stops
      // where the damaged fragment begins.
      const std::vector<float> heard = test::withoutLeadingSilence(test::stereoFloatDecode(mWav));
      EXPECT_LT(heard.size(), expected.size());
      size_t differing = 0;
      for (size_t i = 0; i < heard.size() && i < expected.size(); ++i) {
        if (std::fabs(heard[i] - expected[i]) > 1e-6f) ++differing;
      }
      EXPECT_EQ(differing, 0u);
      // The damaged copy is left for a later play online to mend, and the
      // store no longer offers the track for offline play.
      if (!removed) {
        EXPECT_EQ(test::readFileBytes(file.string()), damaged);
      }
      EXPECT_FALSE(availableAfter);
    }
    std::filesystem::remove_all(mPrimary);
    std::filesystem::remove_all(mEarlierPrimary);
    std::filesystem::remove_all(mMedia.path("storage"));
  }
}

}  // namespace
}  // namespace plenkor
