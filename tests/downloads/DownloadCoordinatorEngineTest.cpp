// The download coordinator engine: its start on the main pool, admission of
// queued requests up to the limit, the refusals of the start and the
// answers about what is stored.
#include "downloads/DownloadCoordinatorEngine.h"

#include "DownloadCoordinatorSupport.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/EventNames.h"
#include "metrics/Metrics.h"
#include "network/NetworkStatus.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/DownloadStorage.h"
#include "support/DownloadStoreTestSupport.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using test::RecordingDownloadListener;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

DownloadRequest userRequest(const std::string& uri, int32_t priority = 0) {
  return DownloadRequest{uri, priority, DownloadReason::UserInitiated};
}

class DownloadCoordinatorEngineTest : public test::DownloadStoreFixture {
 protected:
  void SetUp() override {
    test::DownloadStoreFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    createPool(Dispatcher::kApplicationCallbackThread);
    createPool(Dispatcher::kDownloadThread);
    NetworkStatus::initialize();
    NetworkStatus::setProvider(mNetwork);
    mConfig.downloadStoragePath = (mTemp / "owned").string();
    mConfig.primaryDownloadStoragePath = (mTemp / "primary").string();
    mConfig.concurrentDownloadLimit = 2;
    mConfig.minimumFreeSpaceMB = 123;
    Metrics::shutdown();
    Metrics::setReporter(mEvents);
  }

  void TearDown() override {
    mEngine.reset();
    settleAll();
    DownloadStorage::shutdown();
    NetworkStatus::shutdown();
    test::DownloadStoreFixture::TearDown();
  }

  // An engine whose storage "opens" without touching the disk, so that the
  // folders stay as the test made them.
  void createWithoutStores() {
    mEngine = DownloadCoordinatorEngine::create(
        mListener, mConfig,
        [](const DownloadStorageConfig&, const std::function<void()>& ready) { ready(); },
        systemClock(), test::silentDownloadServices());
    settleAll();
  }
  void createWithStores() {
    mEngine = DownloadCoordinatorEngine::create(mListener, mConfig, {}, systemClock(),
                                                test::silentDownloadServices());
    settleAll();
  }

  void settleAll() {
    for (auto pool :
         {Dispatcher::kDownloadThread, Dispatcher::kMainThread, Dispatcher::kIOThread,
          Dispatcher::kApplicationCallbackThread, Dispatcher::kDownloadThread,
          Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread}) {
      ASSERT_TRUE(test::drain(pool));
    }
  }

  void request(const std::vector<DownloadRequest>& requests) {
    mEngine->downloadTracks(requests);
    settleAll();
  }

  // Stores a completed entry through download storage.
  void storeCompleted(const std::string& uri, PlayerAudioQuality quality, int32_t reason = 0) {
    test::Answers answers;
    DownloadStorage::setCompletedTracks(CompletedIdentifier(TrackURI(uri), quality), reason,
                                        answers.callback());
    settle();
    ASSERT_THAT(answers.codes(), ElementsAre(Error::kNoError));
  }

  DownloadCoordinatorConfig mConfig;
  std::shared_ptr<test::SettableNetworkProvider> mNetwork =
      std::make_shared<test::SettableNetworkProvider>();
  std::shared_ptr<RecordingDownloadListener> mListener =
      std::make_shared<RecordingDownloadListener>();
  std::shared_ptr<test::ActionRecordingReporter> mEvents =
      std::make_shared<test::ActionRecordingReporter>();
  std::shared_ptr<DownloadCoordinatorEngine> mEngine;
};

// ---------------------------------------------------------------------------
// Start-up

TEST_F(DownloadCoordinatorEngineTest, StartsOnTheMainPoolAndReportsTheStoredCounts) {
  std::atomic<int64_t> published{-1};
  std::atomic<int> values{0};
  auto subscription = Broker::subscribe(
      EventNames::kConfigDownloadCoordinatorConfigSetEvent,
      [&](const AnyArgs& args) {
        values = static_cast<int>(args.size());
        published = std::get<0>(DownloadCoordinatorConfigSetEvent::read(args));
      },
      Dispatcher::kIOThread);
  // Tracks written through the store before the engine opens it again.
  fs::create_directories(mTemp / "primary");
  DownloadStorage::initialize(DownloadStorageConfig(mConfig));
  storeCompleted("zeln://H1", PlayerAudioQuality::High);
  storeCompleted("zeln://H2", PlayerAudioQuality::HD96);
  storeCompleted("zeln://H3", PlayerAudioQuality::UHD44);
  DownloadStorage::shutdown();

  LogCapture log;
  createWithStores();

  EXPECT_EQ(log.containing("The download engine has been initialized with:").size(), 1u);
  EXPECT_EQ(log.containing("MinimumFreeSpace in MB: 123").size(), 1u);
  EXPECT_EQ(values.load(), 1);
  EXPECT_EQ(published.load(), 123);
  const auto infos = mEvents->named("downloadInfo");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(test::attributeOf(infos[0], "lowQualityTrackCount"), "0");
  EXPECT_EQ(test::attributeOf(infos[0], "mediumQualityTrackCount"), "0");
  EXPECT_EQ(test::attributeOf(infos[0], "highQualityTrackCount"), "1");
  EXPECT_EQ(test::attributeOf(infos[0], "hdQualityTrackCount"), "1");
  EXPECT_EQ(test::attributeOf(infos[0], "uhdQualityTrackCount"), "1");
  EXPECT_TRUE(mEngine->isValid());
}

TEST_F(DownloadCoordinatorEngineTest, AnEngineDroppedBeforeItsStartIsNotStarted) {
  test::Gate gate;
  Dispatcher::post(Dispatcher::kDownloadThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  LogCapture log;
  std::weak_ptr<DownloadCoordinatorEngine> weak;
  {
    auto engine = DownloadCoordinatorEngine::create(mListener, mConfig, {}, systemClock(),
                                                    test::silentDownloadServices());
    weak = engine;
  }
  EXPECT_TRUE(weak.expired());
  gate.open();
  settleAll();
  EXPECT_THAT(log.containing("The download engine has been initialized with:"), IsEmpty());
}

TEST_F(DownloadCoordinatorEngineTest, FailedStorageRefusesEveryStartAndNeverStarts) {
  LogCapture log;
  mEngine = DownloadCoordinatorEngine::create(
      mListener, mConfig,
      [](const DownloadStorageConfig&, const std::function<void()>&) {
        throw std::runtime_error("disk gone");
      },
      systemClock(), test::silentDownloadServices());
  settleAll();
  EXPECT_EQ(log.containing("Error found when initializing the downloadStorage databases: disk gone")
                .size(),
            1u);

  request({userRequest("zeln://A"), userRequest("zeln://B")});
  request({});

  // Each run ends at its first request; the one behind it waits.
  EXPECT_THAT(
      mListener->calls(),
      ElementsAre(RecordingDownloadListener::completed("zeln://A", Error::kEngineNotInitialized),
                  RecordingDownloadListener::completed("zeln://B", Error::kEngineNotInitialized)));
  EXPECT_TRUE(mListener->allOnCallbackPool());
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  EXPECT_THAT(log.containing("The download engine has been initialized with:"), IsEmpty());
  EXPECT_EQ(log.containing("Download could not begin for zeln://A. Download coordinator engine "
                           "not initialized ")
                .size(),
            1u);
}

TEST_F(DownloadCoordinatorEngineTest, BackupExclusionTriesEveryPathItMayAndFailsOnAnyFailure) {
  DownloadStorageConfig config;
  config.ownedContentPath = mTemp / "owned";
  config.primaryDownloadStoragePath = mTemp / "primary";
  EXPECT_TRUE(DownloadConfiguration::excludeDownloadDirectoriesFromBackup(config));
  config.additionalDownloadStoragePaths = {mTemp / "extra", fs::path(std::string("a\0b", 3))};
  EXPECT_FALSE(DownloadConfiguration::excludeDownloadDirectoriesFromBackup(config));
}

// ---------------------------------------------------------------------------
// Admission

TEST_F(DownloadCoordinatorEngineTest, PrioritiesDecideWhatStartsWithinTheLimit) {
  fs::create_directories(mTemp / "primary");
  struct Case {
    int32_t limit;
    std::set<std::string> started;
    size_t stillQueued;
  };
  const std::vector<Case> cases = {
      {1, {"zeln://P1a"}, 2},
      {2, {"zeln://P1a", "zeln://P1b"}, 1},
      {3, {"zeln://P1a", "zeln://P1b", "zeln://P5"}, 0},
      {0, {}, 3},
      // Compared unsigned: a negative limit is no practical limit.
      {-1, {"zeln://P1a", "zeln://P1b", "zeln://P5"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    mConfig.concurrentDownloadLimit = c.limit;
    createWithoutStores();
    request(
        {userRequest("zeln://P5", 5), userRequest("zeln://P1a", 1), userRequest("zeln://P1b", 1)});
    EXPECT_EQ(mEngine->ledger().runningIds(), c.started);
    EXPECT_EQ(mEngine->ledger().queuedCount(), c.stillQueued);
  }
  EXPECT_THAT(mListener->calls(), IsEmpty());
}

TEST_F(DownloadCoordinatorEngineTest, DuplicatesAreDroppedAndTheRunGoesOn) {
  fs::create_directories(mTemp / "primary");
  mConfig.concurrentDownloadLimit = 5;
  createWithoutStores();
  LogCapture log;
  request({userRequest("zeln://D"), userRequest("zeln://D"), userRequest("zeln://E")});
  EXPECT_THAT(mEngine->ledger().runningIds(), UnorderedElementsAre("zeln://D", "zeln://E"));
  EXPECT_EQ(mEngine->ledger().queuedCount(), 0u);
  EXPECT_EQ(log.containing("Download for zeln://D is already pending. Ignoring duplicate download "
                           "request.")
                .size(),
            1u);
  EXPECT_THAT(mListener->calls(), IsEmpty());
}

TEST_F(DownloadCoordinatorEngineTest, TracksThatCannotBeDownloadedAreRefusedAsBadRequests) {
  fs::create_directories(mTemp / "primary");
  const std::vector<std::string> refused = {"file:///tmp/song.flac",
                                            "http://host/song.mp3",
                                            "zeln://..",
                                            "zeln://.",
                                            "zeln:///path",
                                            "owned://a\\b",
                                            std::string("zeln://a\0b", 10),
                                            ""};
  mConfig.concurrentDownloadLimit = -1;
  for (const std::string& uri : refused) {
    SCOPED_TRACE(uri);
    createWithoutStores();
    const size_t before = mListener->calls().size();
    request({userRequest(uri), userRequest("zeln://Behind")});
    const std::string id = URI(uri).toString();
    ASSERT_EQ(mListener->calls().size(), before + 1);
    EXPECT_EQ(mListener->calls().back(),
              RecordingDownloadListener::completed(id, Error::kBadRequest));
    // The refusal ends the run; the request behind waits for the next one.
    EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
    EXPECT_EQ(mEngine->ledger().queuedCount(), 1u);
  }
}

TEST_F(DownloadCoordinatorEngineTest, AMissingFolderFreesTheSlotAndOwnedContentMakesItsOwn) {
  mConfig.concurrentDownloadLimit = 1;
  createWithoutStores();
  request({userRequest("zeln://NoPrimary"), userRequest("owned://O1")});
  EXPECT_THAT(mListener->calls(), ElementsAre(RecordingDownloadListener::completed(
                                      "zeln://NoPrimary", Error::kFileOpenFailed)));
  EXPECT_FALSE(fs::exists(mTemp / "primary"));
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());

  // The slot is free again: the next run starts the owned track, whose
  // folder the engine makes.
  request({});
  EXPECT_THAT(mEngine->ledger().runningIds(), ElementsAre("owned://O1"));
  EXPECT_TRUE(fs::is_directory(mTemp / "owned"));
  EXPECT_EQ(mListener->calls().size(), 1u);
}

TEST_F(DownloadCoordinatorEngineTest, AStoredQuickPlayTrackIsReportedDoneWithoutStarting) {
  createWithStores();
  storeCompleted("zeln://Q1", PlayerAudioQuality::Low);
  request({DownloadRequest{"zeln://Q1", 0, DownloadReason::QuickPlay}});
  EXPECT_THAT(mListener->calls(),
              ElementsAre(RecordingDownloadListener::completed("zeln://Q1", Error::kNoError)));
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
}

TEST_F(DownloadCoordinatorEngineTest, NothingIsQueuedAfterRemovalHasStarted) {
  createWithoutStores();
  mEngine->removeAllDownloads(std::nullopt);
  EXPECT_FALSE(mEngine->isValid());
  request({userRequest("zeln://Late")});
  // Without open stores the location's clearing answers that storage is not
  // initialised.
  EXPECT_THAT(
      mListener->calls(),
      ElementsAre("downloadRemoved(" + (mTemp / "primary").string() + "," +
                      std::to_string(EngineError::fromError(Error::kEngineNotInitialized).code) +
                      ")",
                  RecordingDownloadListener::completed("zeln://Late", Error::kRemovalInProgress)));
  EXPECT_EQ(mEngine->ledger().queuedCount(), 0u);
}

TEST_F(DownloadCoordinatorEngineTest, ARequestOfPriorityTwoWaitsOnAMobileNetwork) {
  fs::create_directories(mTemp / "primary");
  createWithoutStores();
  mNetwork->set("4G", true);
  request({userRequest("zeln://Later", 2)});
  EXPECT_THAT(mEngine->ledger().runningIds(), IsEmpty());
  mNetwork->set("WIFI", true);
  request({});
  EXPECT_THAT(mEngine->ledger().runningIds(), ElementsAre("zeln://Later"));
}

// ---------------------------------------------------------------------------
// Queries

TEST_F(DownloadCoordinatorEngineTest, OfflineAvailabilityAnswersTheBestStoredQuality) {
  createWithStores();
  storeCompleted("zeln://S1", PlayerAudioQuality::HD96);
  storeCompleted("zeln://S1", PlayerAudioQuality::High);
  storeCompleted("zeln://S2", PlayerAudioQuality::High);
  struct Case {
    std::string asked;
    std::optional<TrackQualityEntry> answer;
  };
  const std::vector<Case> cases = {
      {"zeln://S1", TrackQualityEntry(6, "zeln://S1")},
      // The caller's text comes back unchanged.
      {"zeln://S2?from=search", TrackQualityEntry(3, "zeln://S2?from=search")},
      {"zeln://Missing", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    LogCapture log;
    EXPECT_EQ(mEngine->isAvailableOffline(c.asked), c.answer);
    EXPECT_EQ(log.containing("isAvailableOffline completed in ").size(), 1u);
  }
}

TEST_F(DownloadCoordinatorEngineTest, WithoutStorageTheQueriesAnswerEmpty) {
  createWithoutStores();
  LogCapture log;
  EXPECT_EQ(mEngine->getSize(), 0);
  EXPECT_EQ(mEngine->getQuickplaySize(), 0);
  EXPECT_THAT(mEngine->getStorageInfo(), IsEmpty());
  EXPECT_THAT(mEngine->getDownloadFolderInfo(), IsEmpty());
  EXPECT_THAT(mEngine->getTracks(false, 0), IsEmpty());
  EXPECT_THAT(mEngine->getTracks(true, 0), IsEmpty());
  EXPECT_FALSE(mEngine->isAvailableOffline("zeln://S1").has_value());
  EXPECT_FALSE(mEngine->queryOfflineLicenses());
  mEngine->clearCache();
  EXPECT_EQ(log.containing("DownloadCoordinatorEngine::clearCache is not implemented").size(), 1u);
  EXPECT_EQ(log.containing("Failed to query offline licenses").size(), 1u);
}

// The licence query runs on the host's thread: a licence service that
// throws (a standard exception or any other) gives the caller false and an
// error record naming the cause, never an exception across the interface.
TEST_F(DownloadCoordinatorEngineTest, ALicenceQueryThatThrowsAnswersFalseWithItsCause) {
  struct Case {
    std::function<bool()> query;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {[]() -> bool { throw std::runtime_error("the licence records are unreadable"); },
       "The offline licences cannot be read: the licence records are unreadable"},
      {[]() -> bool { throw 7; }, "The offline licences cannot be read: unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    DownloadServices services = test::silentDownloadServices();
    services.queryOfflineLicenses = c.query;
    mEngine.reset();
    settleAll();
    mEngine = DownloadCoordinatorEngine::create(
        mListener, mConfig,
        [](const DownloadStorageConfig&, const std::function<void()>& ready) { ready(); },
        systemClock(), services);
    settleAll();
    LogCapture log;
    bool answer = true;
    EXPECT_NO_THROW(answer = mEngine->queryOfflineLicenses());
    EXPECT_FALSE(answer);
    const auto records = log.containing(c.cause);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, PlayerLogLevel::Error);
  }
}

TEST_F(DownloadCoordinatorEngineTest, TheQuickplayFlagNarrowsTheListingToTheQuickplayStore) {
  fs::create_directories(mTemp / "quick");
  mConfig.extraDownloadStoragePath = (mTemp / "quick").string();
  createWithStores();
  storeCompleted("zeln://U1", PlayerAudioQuality::HD44);
  storeCompleted("zeln://U2", PlayerAudioQuality::Low,
                 static_cast<int32_t>(DownloadReason::QuickPlay));
  // Without the flag every store is listed, the quickplay one included.
  EXPECT_THAT(
      mEngine->getTracks(false, 0),
      UnorderedElementsAre(TrackQualityEntry(4, "zeln://U1"), TrackQualityEntry(1, "zeln://U2")));
  EXPECT_THAT(mEngine->getTracks(true, 0), ElementsAre(TrackQualityEntry(1, "zeln://U2")));
}

TEST_F(DownloadCoordinatorEngineTest, TheAverageRateNeverDividesByZeroOrOverflows) {
  createWithoutStores();
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::vector<ThroughputSample> samples;
    uint32_t rate;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{{now, 400, 200000}, {now, 600, 300000}}, 500000},
      {{{now, 0, 1000}, {now, 0, 5000}}, 0},
      {{{now, 1, std::numeric_limits<uint64_t>::max()}}, std::numeric_limits<uint32_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThroughputWindow::averageRate(c.samples), c.rate);
  }
}

TEST(DownloadCoordinatorRulesTest, QualityMatchesTheDownloadSetting) {
  using Q = PlayerAudioQuality;
  for (int32_t value = 0; value <= 11; ++value) {
    const auto stored = static_cast<Q>(value);
    SCOPED_TRACE(value);
    EXPECT_FALSE(DashDownloadRoad::qualityMatchesSetting(stored, 0));
    EXPECT_EQ(DashDownloadRoad::qualityMatchesSetting(stored, 1), value >= 4);
    EXPECT_EQ(DashDownloadRoad::qualityMatchesSetting(stored, 2), stored == Q::High);
    EXPECT_EQ(DashDownloadRoad::qualityMatchesSetting(stored, 3), stored == Q::Low);
  }
}

TEST(DownloadCoordinatorRulesTest, StorageLocationsDifferOnlyByTheirPaths) {
  DownloadStorageConfig base;
  base.ownedContentPath = "/o";
  base.primaryDownloadStoragePath = "/p";
  base.quickplayStoragePath = "/q";
  base.additionalDownloadStoragePaths = {"/a", "/b"};
  struct Case {
    const char* what;
    std::function<void(DownloadStorageConfig&)> change;
    bool differ;
  };
  const std::vector<Case> cases = {
      {"owned folder", [](DownloadStorageConfig& c) { c.ownedContentPath = "/other"; }, false},
      {"limit", [](DownloadStorageConfig& c) { c.maxConcurrentDownloads = 9; }, false},
      {"order",
       [](DownloadStorageConfig& c) {
         c.additionalDownloadStoragePaths = {"/b", "/a"};
       },
       true},
      {"count", [](DownloadStorageConfig& c) { c.additionalDownloadStoragePaths.pop_back(); },
       true},
      {"case", [](DownloadStorageConfig& c) { c.quickplayStoragePath = "/Q"; }, true},
      {"trailing separator", [](DownloadStorageConfig& c) { c.primaryDownloadStoragePath = "/p/"; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadStorageConfig changed = base;
    c.change(changed);
    EXPECT_EQ(DownloadConfiguration::storageLocationsDiffer(base, changed), c.differ);
  }
}

}  // namespace
}  // namespace plenkor
