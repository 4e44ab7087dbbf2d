// A catalogue track from the loopback services to offline playback, through
// the public API with the real DRM layer: the host's download coordinator
// fetches the offline manifest, obtains the content group's persistent
// licence from the licence service and stores the media of one ranged
// request; a later player that reaches no service plays the stored track
// from that licence, sample for sample as the clear source.
#include "DownloadCoordinatorSupport.h"
#include "drm/DRMSessionFactory.h"
#include "drm/ProtectedPlaybackHost.h"
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "platform/drm/ClearKeyFormats.h"
#include "storage/DownloadStorage.h"
#include "support/DamagedFile.h"
#include "support/DispatcherFixture.h"
#include "support/FakeLocator.h"
#include "support/GroupDownloadTrack.h"
#include "support/LogCapture.h"
#include "support/MediaTool.h"
#include "support/PlaybackOutcomeHost.h"
#include "support/ServedFiles.h"
#include "support/TestServiceFixture.h"

#include <plenkor/DownloadCoordinator.h>
#include <plenkor/Player.h>
#include <plenkor/PlayerFactory.h>

#include <rapidjson/document.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kPersistentDownloadId[] = "B0PERSISTENT";
constexpr char kNoPersistentLicenceLine[] =
    "We don't have persistent DRM license on device right now.";

class PersistentLicenceDownloadTest : public test::TestServiceFixture {
 protected:
  void SetUp() override {
    TestServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    // A parameterised test's name holds a "/", which the tag goes into paths with.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    mLocator = std::make_unique<test::FakeLocator>(service(), "persistent-download-" + name);
    mEnvironment.push_back(
        std::make_unique<test::ScopedEnvironment>("PLENKOR_AUDIO_DEVICE", ("wav:" + mWav).c_str()));
    ASSERT_TRUE(test::writeProtectedZelnCertificate(mCertificate));
  }

  void TearDown() override { stopPlayer(); }

  // A player as a host runs it on the test's storage folder, the customer
  // holding the content group's tier, and its download coordinator over
  // owned and primary locations under the test's folder.
  void startPlayer(const std::string& settings) {
    const PlayerConfig config = test::protectedPlayerConfig(mMedia.folder(), settings);
    mHost = std::make_shared<test::PlaybackOutcomeHost>();
    mPlayer = PlayerFactory::create(mHost, mHost, std::make_shared<test::SilentMetricsListener>(),
                                    std::make_shared<test::SilentAuthenticationListener>(),
                                    std::make_shared<test::SilentConcurrencyListener>(),
                                    std::make_shared<test::SettableNetworkProvider>());
    const EngineError init = mPlayer->init(config, ClientInfo{"v", "os", "device", "desktop"}, 0);
    ASSERT_EQ(init.code, EngineError::kNoError) << init.description;
    // The coordinator says at start-up whether it found no persistent licence.
    mPlayer->setLogLevel(PlayerLogLevel::Info);
    mPlayer->setCustomerBenefits(0, 0, 1);

    DownloadCoordinatorConfig downloads;
    downloads.storageValue3 = mDownloadQuality;
    downloads.primaryDownloadStoragePath = mPrimary.string();
    if (!mAdditional.empty()) {
      downloads.additionalDownloadStoragePaths.emplace();
      for (const auto& path : mAdditional)
        downloads.additionalDownloadStoragePaths->push_back(path.string());
    }
    downloads.downloadStoragePath = mMedia.path("owned");
    downloads.concurrentDownloadLimit = 1;
    downloads.maximumStorageSizeMB = 1 << 20;
    std::filesystem::create_directories(mPrimary);
    mListener = std::make_shared<test::CompletionListener>();
    mCoordinator = mPlayer->createDownloadCoordinator(downloads, mListener);
    ASSERT_TRUE(mCoordinator);
  }

  void stopPlayer() {
    mCoordinator.reset();
    if (mPlayer) mPlayer->shutdown(false);
    mPlayer.reset();
  }

  // Downloads the track through the coordinator and waits for its outcome.
  void download(const std::string& uri) {
    mCoordinator->downloadTracks({DownloadRequest{uri, 0, DownloadReason::UserInitiated}});
    ASSERT_TRUE(mListener->waitForCompletions(1)) << uri << " never ended; " << mHost->errors();
  }

  // Waits until the coordinator's start-up, and the work it hands to the IO
  // and DRM pools, has run.
  static bool awaitCoordinatorStarted() {
    if (!test::awaitDownloadStorageOpened()) return false;
    for (int round = 0; round < 4; ++round) {
      if (!test::drain(Dispatcher::kMainThread) || !test::drain(Dispatcher::kIOThread) ||
          !test::drain(Dispatcher::kDRMThread)) {
        return false;
      }
    }
    return true;
  }

  // A player that reaches no service finds the track in the store and plays
  // the stored copy to its end.
  void playStoredWithoutAService(const std::string& uri) {
    startPlayer(test::unreachableServiceSettings(mCertificate));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(awaitCoordinatorStarted());
    EXPECT_TRUE(mCoordinator->isAvailableOffline(uri).has_value()) << "not found in the store";
    const TrackListResult result =
        mPlayer->play({std::string("zeln_downloaded://") + kPersistentDownloadId});
    ASSERT_EQ(result.error.code, EngineError::kNoError) << result.error.description;
    ASSERT_EQ(result.entries.size(), 1u);
    EXPECT_EQ(mHost->awaitOutcome(), "finished " + std::to_string(result.entries[0].sequenceId))
        << mHost->errors();
    stopPlayer();
  }

  // Every licence request the tag's licence service read.
  rapidjson::Document licenceRequests() const {
    rapidjson::Document requests;
    requests.Parse(service().fetch("/_locator/" + mLocator->tag() + "/licenses").c_str());
    return requests;
  }

  std::unique_ptr<test::FakeLocator> mLocator;
  test::MediaFolder mMedia{"plenkor-persistent-download"};
  const std::string mWav = mMedia.path("rendered.wav");
  const std::string mCertificate = mMedia.path("device.cert");
  const std::filesystem::path mDownloads = mMedia.folder() / "downloads";
  // The download locations a player is given.
  std::filesystem::path mPrimary = mDownloads;
  std::vector<std::filesystem::path> mAdditional;
  // The host's download quality setting.
  int32_t mDownloadQuality = 0;
  std::vector<std::unique_ptr<test::ScopedEnvironment>> mEnvironment;
  std::shared_ptr<test::PlaybackOutcomeHost> mHost;
  std::shared_ptr<Player> mPlayer;
  std::shared_ptr<test::CompletionListener> mListener;
  std::shared_ptr<DownloadCoordinator> mCoordinator;
};

TEST_F(PersistentLicenceDownloadTest, CatalogueTrackDownloadsWithOnePersistentLicenceOfItsGroup) {
  const test::GroupDownloadTrack track = test::makeGroupDownloadTrack(
      service(), *mLocator, mMedia, "persistent-download", kPersistentDownloadId, 4);
  ASSERT_TRUE(track.made);
  startPlayer(test::protectedZelnSettings(*mLocator, mCertificate));
  ASSERT_FALSE(HasFatalFailure());
  const std::string uri = std::string("zeln://") + kPersistentDownloadId;

  download(uri);
  EXPECT_THAT(mListener->calls(),
              ElementsAre(test::CompletionListener::completed(uri, Error::kNoError, uri)));
  stopPlayer();

  // One persistent licence of the group, asked for with its entitlement key id.
  const rapidjson::Document requests = licenceRequests();
  ASSERT_TRUE(requests.IsArray());
  ASSERT_EQ(requests.Size(), 1u);
  EXPECT_STREQ(requests[0]["DrmType"].GetString(), "WIDEVINE_ENTITLEMENT");
  EXPECT_TRUE(requests[0]["persistent"].IsTrue());
  EXPECT_EQ(std::string(requests[0]["challenge"].GetString()),
            cdm::ClearKeyFormats::makeLicenceRequest(
                {entitlementtest::entitlementKeyId(test::kGroupDownloadTier)}, true));
  // The whole media file in one ranged request.
  EXPECT_THAT(test::ServedFiles(service()).ranges(track.media.streamName),
              ElementsAre("bytes=0-" + std::to_string(track.media.streamBytes.size() - 1)));
}

// Every codec a download can bring is found in the store and played from it.
struct OfflineCodec {
  const char* codec;
  // FLAC is lossless: what is heard is the source itself; AAC is decoded by
  // the same decoder as ffmpeg's, within float rounding.
  float tolerance;
};

class OfflineCodecDownloadTest : public PersistentLicenceDownloadTest,
                                 public ::testing::WithParamInterface<OfflineCodec> {};

TEST_P(OfflineCodecDownloadTest, DownloadedTrackPlaysWithoutAServiceFromItsPersistentLicence) {
  const std::string codec = GetParam().codec;
  const test::GroupDownloadTrack track =
      test::makeGroupDownloadTrack(service(), *mLocator, mMedia, "persistent-offline-" + codec,
                                   kPersistentDownloadId, 4, "", codec);
  ASSERT_TRUE(track.made);
  const std::string uri = std::string("zeln://") + kPersistentDownloadId;
  startPlayer(test::protectedZelnSettings(*mLocator, mCertificate));
  ASSERT_FALSE(HasFatalFailure());
  download(uri);
  EXPECT_THAT(mListener->calls(),
              ElementsAre(test::CompletionListener::completed(uri, Error::kNoError, uri)));
  stopPlayer();
  ASSERT_EQ(licenceRequests().Size(), 1u);

  // No service answers any more, and the media refuses whoever asks.
  test::ServedFiles(service()).add(track.media.streamName, track.media.streamPath,
                                   test::withSteps({"403"}));
  playStoredWithoutAService(uri);
  ASSERT_FALSE(HasFatalFailure()) << codec;

  EXPECT_THAT(test::ServedFiles(service()).ranges(track.media.streamName), IsEmpty());
  EXPECT_EQ(licenceRequests().Size(), 1u);
  EXPECT_TRUE(test::soundsLikeClearRendition(mWav, track.clearSamples, GetParam().tolerance));
}

INSTANTIATE_TEST_SUITE_P(Codecs, OfflineCodecDownloadTest,
                         ::testing::Values(OfflineCodec{"flac", 1e-6f}, OfflineCodec{"aac", 1e-4f}),
                         [](const ::testing::TestParamInfo<OfflineCodec>& info) {
                           return std::string(info.param.codec);
                         });

// A stored copy with a fragment file cut, emptied, gone or changed is no
// download already made: downloading the track again fetches all of it and
// stores it whole over the damaged copy, which then plays with no service as
// the clear source. Each quality setting skips a stored copy at its own
// step. A copy in an additional location (stored while it was the primary
// one) is replaced by a whole copy in the primary store, and leaves that
// location.
TEST_F(PersistentLicenceDownloadTest, ADamagedStoredCopyIsDownloadedAgainAndPlaysOffline) {
  using test::Damage;
  struct Case {
    const char* name;
    Damage damage;
    int32_t downloadQuality;
    bool additionalLocation;
  };
  const Case cases[] = {
      {"cut to half, best available", Damage::kCut, 0, false},
      {"emptied, standard", Damage::kEmptied, 2, false},
      {"file gone, saver", Damage::kRemoved, 3, false},
      {"bit-flipped, standard", Damage::kFlipped, 2, false},
      {"additional location, cut to half, best available", Damage::kCut, 0, true},
      {"additional location, emptied, standard", Damage::kEmptied, 2, true},
      {"additional location, file gone, saver", Damage::kRemoved, 3, true},
      {"additional location, bit-flipped, best available", Damage::kFlipped, 0, true},
  };
  mEnvironment.clear();
  mEnvironment.push_back(std::make_unique<test::ScopedEnvironment>("PLENKOR_AUDIO_DEVICE",
                                                                   ("wav-fast:" + mWav).c_str()));
  const test::GroupDownloadTrack track = test::makeGroupDownloadTrack(
      service(), *mLocator, mMedia, "persistent-damaged", kPersistentDownloadId, 3);
  ASSERT_TRUE(track.made);
  const std::string uri = std::string("zeln://") + kPersistentDownloadId;
  const std::string wholeRange = "bytes=0-" + std::to_string(track.media.streamBytes.size() - 1);
  const std::filesystem::path earlierPrimary = mMedia.folder() / "earlier-downloads";
  // The second fragment's file in a location: "<id>.<quality>.1".
  const auto fragmentFile = [](const std::filesystem::path& location) {
    const std::string prefix = std::string(kPersistentDownloadId) + ".";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(location)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0 && name.size() > 2 && name.substr(name.size() - 2) == ".1")
        return entry.path();
    }
    return std::filesystem::path();
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mDownloadQuality = c.downloadQuality;
    mPrimary = c.additionalLocation ? earlierPrimary : mDownloads;
    mAdditional.clear();
    const std::string settings = test::protectedZelnSettings(*mLocator, mCertificate);
    startPlayer(settings);
    ASSERT_FALSE(HasFatalFailure());
    download(uri);
    stopPlayer();
    const std::filesystem::path damagedFile = fragmentFile(mPrimary);
    ASSERT_FALSE(damagedFile.empty());
    const std::string stored = test::readFileBytes(damagedFile.string());
    ASSERT_FALSE(stored.empty());
    ASSERT_TRUE(test::damageFile(damagedFile, c.damage));
    if (c.additionalLocation) {
      mPrimary = mDownloads;
      mAdditional = {earlierPrimary};
    }

    const size_t rangesBefore = test::ServedFiles(service()).ranges(track.media.streamName).size();
    startPlayer(settings);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(awaitCoordinatorStarted());
    // Sizes alone tell a file cut, emptied or gone; a changed byte is found
    // by the download, which reads the stored bytes.
    EXPECT_EQ(mCoordinator->isAvailableOffline(uri).has_value(), c.damage == Damage::kFlipped);
    download(uri);
    EXPECT_THAT(mListener->calls(),
                ElementsAre(test::CompletionListener::completed(uri, Error::kNoError, uri)));
    stopPlayer();
    std::vector<std::string> ranges = test::ServedFiles(service()).ranges(track.media.streamName);
    ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(rangesBefore));
    EXPECT_THAT(ranges, ElementsAre(wholeRange));
    const std::filesystem::path file = fragmentFile(mPrimary);
    ASSERT_FALSE(file.empty()) << "the fragment is not stored again";
    EXPECT_TRUE(test::readFileBytes(file.string()) == stored) << "the fragment is not stored again";
    if (c.additionalLocation) {
      // None of the damaged copy's fragment files is left there.
      for (const auto& entry : std::filesystem::recursive_directory_iterator(earlierPrimary)) {
        EXPECT_NE(entry.path().filename().string().rfind(kPersistentDownloadId, 0), 0u)
            << entry.path() << " of the damaged copy stays";
      }
    }

    playStoredWithoutAService(uri);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(test::ServedFiles(service()).ranges(track.media.streamName).size(), rangesBefore + 1);
    EXPECT_TRUE(test::soundsLikeClearRendition(mWav, track.clearSamples, 1e-6f));
    std::filesystem::remove_all(mDownloads);
    std::filesystem::remove_all(earlierPrimary);
    std::filesystem::remove_all(mMedia.path("storage"));
  }
}

TEST_F(PersistentLicenceDownloadTest,
       StartUpRefreshesAMissingPersistentLicenceOnceFromTheStoredManifest) {
  const test::GroupDownloadTrack track = test::makeGroupDownloadTrack(
      service(), *mLocator, mMedia, "persistent-startup", kPersistentDownloadId, 4);
  ASSERT_TRUE(track.made);
  const std::string settings = test::protectedZelnSettings(*mLocator, mCertificate);
  startPlayer(settings);
  ASSERT_FALSE(HasFatalFailure());
  download(std::string("zeln://") + kPersistentDownloadId);
  stopPlayer();
  ASSERT_EQ(licenceRequests().Size(), 1u);

  {
    SCOPED_TRACE("the persistent licence kept");
    LogCapture log;
    startPlayer(settings);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(awaitCoordinatorStarted());
    stopPlayer();
    EXPECT_TRUE(log.containing(kNoPersistentLicenceLine).empty());
    EXPECT_EQ(licenceRequests().Size(), 1u);
  }
  {
    SCOPED_TRACE("the persistent licence gone with the DRM folder");
    std::filesystem::remove_all(mMedia.path("storage/DRM"));
    LogCapture log;
    startPlayer(settings);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(awaitCoordinatorStarted());
    // The refresh's request has reached the licence service; its answer is
    // taken up on the DRM pool.
    service().fetch("/_locator/" + mLocator->tag() +
                    "/entitlement_requests?group=" + test::kGroupDownloadTier + "&count=2");
    bool licensed = false;
    const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
    while (!licensed && std::chrono::steady_clock::now() < deadline) {
      test::drain(Dispatcher::kIOThread);
      test::drain(Dispatcher::kDRMThread);
      licensed = DRMSessionFactory::queryOfflineLicenses();
    }
    EXPECT_TRUE(licensed) << "the refresh left no persistent licence; " << mHost->errors();
    ASSERT_TRUE(awaitCoordinatorStarted());
    stopPlayer();
    EXPECT_EQ(log.containing(kNoPersistentLicenceLine).size(), 1u);
    const rapidjson::Document requests = licenceRequests();
    ASSERT_TRUE(requests.IsArray());
    ASSERT_EQ(requests.Size(), 2u);
    EXPECT_STREQ(requests[1]["DrmType"].GetString(), "WIDEVINE_ENTITLEMENT");
    EXPECT_TRUE(requests[1]["persistent"].IsTrue());
  }
}

}  // namespace
}  // namespace plenkor
