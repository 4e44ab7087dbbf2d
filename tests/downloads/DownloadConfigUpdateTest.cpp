// Configuration updates of the download coordinator, against real stores:
// applied at once when nothing runs, held while downloads run and applied at
// the next start (the running ones stopped and queued again), refused while
// a merge or a removal is under way; a move of the locations opens the stores
// on the new folders.
#include "DownloadCoordinatorSupport.h"
#include "core/AnyArgs.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/EventNames.h"
#include "metrics/Metrics.h"
#include "network/NetworkStatus.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/DownloadStorage.h"
#include "support/DownloadStoreTestSupport.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using test::RecordingDownloadListener;
const auto configAnswer = &RecordingDownloadListener::configAnswer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::string requeuePause(const std::string& id) {
  return "downloadPaused(" + id + "," +
         std::to_string(EngineError::fromError(Error::kNoError).code) + ")";
}

// Values seen on the IO pool, read by the test once the pool has drained.
template <typename Value>
class ConfigUpdateRecord {
 public:
  void add(const Value& value) {
    std::lock_guard<std::mutex> lock(mMutex);
    mValues.push_back(value);
  }
  std::vector<Value> values() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mValues;
  }
  size_t count(const Value& value) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<size_t>(std::count(mValues.begin(), mValues.end(), value));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mValues.clear();
  }

 private:
  mutable std::mutex mMutex;
  std::vector<Value> mValues;
};

class DownloadConfigUpdateTest : public test::DownloadStoreFixture {
 protected:
  void SetUp() override {
    test::DownloadStoreFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    createPool(Dispatcher::kApplicationCallbackThread);
    createPool(Dispatcher::kDownloadThread);
    NetworkStatus::initialize();
    NetworkStatus::setProvider(mNetwork);
    Metrics::shutdown();
    Metrics::setReporter(mEvents);
    fs::create_directories(mTemp / "primary");
    mConfig.downloadStoragePath = (mTemp / "owned").string();
    mConfig.primaryDownloadStoragePath = (mTemp / "primary").string();
    mConfig.additionalDownloadStoragePaths =
        std::vector<std::string>{(mTemp / "more-a").string(), (mTemp / "more-b").string()};
    mConfig.concurrentDownloadLimit = 2;
    mConfig.maximumStorageSizeMB = 1 << 20;
    mConfig.minimumFreeSpaceMB = 10;
    auto published = mPublished;
    mSubscription = Broker::subscribe(
        EventNames::kConfigDownloadCoordinatorConfigSetEvent,
        [published](const AnyArgs& args) {
          published->add(std::get<0>(DownloadCoordinatorConfigSetEvent::read(args)));
        },
        Dispatcher::kIOThread);
  }

  void TearDown() override {
    mEngine.reset();
    settleAll();
    mSubscription.reset();
    DownloadStorage::shutdown();
    NetworkStatus::shutdown();
    Metrics::shutdown();
    test::DownloadStoreFixture::TearDown();
  }

  // An engine on real stores, opened through a counting opener that fails
  // once the test says so. The library service records each download URL
  // request and never answers, so a started owned-content download stays in
  // progress; the merge state is the test's.
  void makeEngine() {
    mEngine.reset();
    settleAll();
    mListener = std::make_shared<RecordingDownloadListener>();
    DownloadServices services = test::silentDownloadServices();
    services.getDownloadUrls = [asked = mUrlRequests](
                                   const std::string& trackId, DownloadServices::ValueCallback,
                                   DownloadServices::FailureCallback,
                                   std::unique_ptr<Http::RetryPolicy>) { asked->add(trackId); };
    services.isMergeInProgress = [merging = mMerging] { return merging->load(); };
    mOpens->store(0);
    auto opens = mOpens;
    auto failing = mOpenFails;
    mEngine = DownloadCoordinatorEngine::create(
        mListener, mConfig,
        [opens, failing](const DownloadStorageConfig& config, const std::function<void()>& ready) {
          ++*opens;
          if (failing->load()) throw std::runtime_error("disk gone");
          DownloadStorage::initialize(config, ready);
        },
        systemClock(), std::move(services));
    settleAll();
    ASSERT_EQ(mOpens->load(), 1);
    mPublished->clear();
  }

  void settleAll() {
    for (int round = 0; round < 2; ++round) {
      for (auto pool : {Dispatcher::kDownloadThread, Dispatcher::kMainThread, Dispatcher::kIOThread,
                        Dispatcher::kApplicationCallbackThread}) {
        ASSERT_TRUE(test::drain(pool));
      }
    }
  }

  void update(const DownloadCoordinatorConfig& config) {
    mEngine->updateConfig(config);
    settleAll();
  }
  void request(const std::string& uri, int32_t priority = 0) {
    mEngine->downloadTracks({DownloadRequest{uri, priority, DownloadReason::UserInitiated}});
    settleAll();
  }

  // The configuration with the sizes and limits changed, locations kept.
  DownloadCoordinatorConfig resized(int32_t limit, int64_t minimumFreeSpaceMB) const {
    DownloadCoordinatorConfig config = mConfig;
    config.concurrentDownloadLimit = limit;
    config.minimumFreeSpaceMB = minimumFreeSpaceMB;
    return config;
  }
  DownloadCoordinatorConfig movedPrimary(const std::string& name) const {
    DownloadCoordinatorConfig config = mConfig;
    config.primaryDownloadStoragePath = (mTemp / name).string();
    return config;
  }

  bool inForce(const DownloadCoordinatorConfig& config) {
    return mEngine->configuration().current() == DownloadStorageConfig(config);
  }

  DownloadCoordinatorConfig mConfig;
  std::shared_ptr<test::SettableNetworkProvider> mNetwork =
      std::make_shared<test::SettableNetworkProvider>();
  std::shared_ptr<test::ActionRecordingReporter> mEvents =
      std::make_shared<test::ActionRecordingReporter>();
  std::shared_ptr<RecordingDownloadListener> mListener;
  std::shared_ptr<ConfigUpdateRecord<std::string>> mUrlRequests =
      std::make_shared<ConfigUpdateRecord<std::string>>();
  std::shared_ptr<ConfigUpdateRecord<int64_t>> mPublished =
      std::make_shared<ConfigUpdateRecord<int64_t>>();
  std::shared_ptr<std::atomic<int>> mOpens = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> mOpenFails = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> mMerging = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Connection> mSubscription;
  std::shared_ptr<DownloadCoordinatorEngine> mEngine;
};

// ---------------------------------------------------------------------------
// Nothing running: answered at once

TEST_F(DownloadConfigUpdateTest, WithNothingRunningAnUpdateIsAnsweredAtOnce) {
  struct Case {
    const char* name;
    std::function<void(DownloadCoordinatorConfig&)> change;
    Error::Code answer;
    bool applied;
    bool reopens;
  };
  const std::vector<Case> cases = {
      {"equal", [](DownloadCoordinatorConfig&) {}, Error::kNoError, false, false},
      {"sizes and limits",
       [](DownloadCoordinatorConfig& c) {
         c.maximumStorageSizeMB = 500;
         c.minimumFreeSpaceMB = 77;
         c.concurrentDownloadLimit = 4;
         c.storageValue3 = 2;
         c.optionalStorageValue = 250;
       },
       Error::kNoError, true, false},
      {"owned-content folder only",
       [this](DownloadCoordinatorConfig& c) {
         c.downloadStoragePath = (mTemp / "owned2").string();
       },
       Error::kNoError, true, false},
      {"primary location",
       [this](DownloadCoordinatorConfig& c) {
         c.primaryDownloadStoragePath = (mTemp / "primary2").string();
       },
       Error::kNoError, true, true},
      {"quickplay location added",
       [this](DownloadCoordinatorConfig& c) {
         c.extraDownloadStoragePath = (mTemp / "quick").string();
       },
       Error::kNoError, true, true},
      {"additional locations reordered",
       [](DownloadCoordinatorConfig& c) {
         std::reverse(c.additionalDownloadStoragePaths->begin(),
                      c.additionalDownloadStoragePaths->end());
       },
       Error::kNoError, true, true},
      {"a path that is not UTF-8",
       [](DownloadCoordinatorConfig& c) { c.primaryDownloadStoragePath = "/tmp/\xff\xfe"; },
       Error::kBadRequest, false, false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    makeEngine();
    DownloadCoordinatorConfig next = mConfig;
    each.change(next);
    LogCapture log;
    update(next);

    EXPECT_THAT(mListener->calls(), ElementsAre(configAnswer(each.answer)));
    EXPECT_TRUE(mListener->allOnCallbackPool());
    EXPECT_TRUE(inForce(each.applied ? next : mConfig));
    EXPECT_EQ(mOpens->load(), each.reopens ? 2 : 1);
    if (each.applied) {
      EXPECT_THAT(mPublished->values(), ElementsAre(next.minimumFreeSpaceMB));
      EXPECT_EQ(log.containing("The config of download engine has been updated with: ").size(), 1u);
    } else {
      EXPECT_THAT(mPublished->values(), IsEmpty());
    }
    if (each.answer == Error::kNoError && !each.applied) {
      EXPECT_EQ(
          log.containing("There is nothing to change when updating the download config").size(),
          1u);
    }
  }
}

TEST_F(DownloadConfigUpdateTest, MovedLocationsOpenTheNewStoresAndTheirCountsAreReported) {
  // Names the host passes as UTF-8 text, to come back unchanged.
  const std::string newPrimary = (mTemp / "Bibliothèque ✓ 新").string();
  const std::vector<std::string> newMore = {(mTemp / "Zusätzlich α").string(),
                                            (mTemp / "额外").string()};
  seedWholeTracks(mTemp / "primary", {"completed.Old1.High"});
  fs::create_directories(newPrimary);
  seedWholeTracks(newPrimary, {"completed.T1.High", "completed.T2.High", "completed.T3.HD96",
                               "completed.T4.Low"});
  makeEngine();
  ASSERT_TRUE(DownloadStorage::findTrack(TrackURI("zeln://Old1"), PlayerAudioQuality::Unknown));

  DownloadCoordinatorConfig next = mConfig;
  next.primaryDownloadStoragePath = newPrimary;
  next.additionalDownloadStoragePaths = newMore;
  next.minimumFreeSpaceMB = 31;
  LogCapture log;
  update(next);

  EXPECT_THAT(mListener->calls(), ElementsAre(configAnswer(Error::kNoError)));
  EXPECT_THAT(mPublished->values(), ElementsAre(31));
  // The counts are those of the new stores.
  const auto infos = mEvents->named("downloadInfo");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(test::attributeOf(infos[1], "lowQualityTrackCount"), "1");
  EXPECT_EQ(test::attributeOf(infos[1], "highQualityTrackCount"), "2");
  EXPECT_EQ(test::attributeOf(infos[1], "hdQualityTrackCount"), "1");
  EXPECT_EQ(test::attributeOf(infos[1], "uhdQualityTrackCount"), "0");
  EXPECT_TRUE(DownloadStorage::findTrack(TrackURI("zeln://T3"), PlayerAudioQuality::Unknown));
  EXPECT_FALSE(DownloadStorage::findTrack(TrackURI("zeln://Old1"), PlayerAudioQuality::Unknown));
  std::vector<std::string> paths;
  for (const StorageInfo& info : mEngine->getStorageInfo()) paths.push_back(info.path);
  EXPECT_THAT(paths, ElementsAre(newPrimary));

  // The applied configuration in one record, then one per further location,
  // in this order (other pools may log in between).
  std::vector<std::string> texts;
  for (const CapturedRecord& record : log.records()) {
    texts.push_back(record.message.substr(record.message.find("] ") + 2));
  }
  const std::vector<std::string> expected = {
      "The config of download engine has been updated with: ",
      "PrimaryDownloadStoragePathCatalog: " + newPrimary +
          "\\nMaximumStorageSize in MB: 1048576\\nMinimumFreeSpace in MB: "
          "31\\nAdditionalDownloadStoragePathsCatalog: ",
      newMore[0] + "\\n", newMore[1] + "\\n"};
  auto from = texts.begin();
  for (const std::string& text : expected) {
    from = std::find(from, texts.end(), text);
    ASSERT_NE(from, texts.end()) << "not logged, or out of order: " << text;
  }
}

TEST_F(DownloadConfigUpdateTest, StoresThatFailToOpenOnAMoveAreReportedAndNoDownloadStarts) {
  makeEngine();
  mOpenFails->store(true);
  LogCapture log;
  const DownloadCoordinatorConfig next = movedPrimary("elsewhere");
  update(next);

  EXPECT_THAT(mListener->calls(), ElementsAre(configAnswer(Error::kEngineNotInitialized)));
  EXPECT_EQ(log.containing("Error found when initializing the downloadStorage databases: disk gone")
                .size(),
            1u);
  // The configuration is in force all the same; the stores are not.
  EXPECT_TRUE(inForce(next));
  EXPECT_THAT(mPublished->values(), ElementsAre(next.minimumFreeSpaceMB));

  request("coid://After");
  EXPECT_EQ(mListener->calls().back(),
            RecordingDownloadListener::completed("coid://After", Error::kEngineNotInitialized));
  EXPECT_THAT(mUrlRequests->values(), IsEmpty());
  // A later move does not bring the engine back.
  mOpenFails->store(false);
  update(movedPrimary("primary"));
  request("coid://Later");
  EXPECT_EQ(mListener->calls().back(),
            RecordingDownloadListener::completed("coid://Later", Error::kEngineNotInitialized));
}

// ---------------------------------------------------------------------------
// Downloads running: held until the next start

TEST_F(DownloadConfigUpdateTest, HeldUpdateWaitsForTheNextStartWhereOnlyTheLastHeldOneApplies) {
  makeEngine();
  // Two run (A waits behind B by priority once they are queued again); C
  // waits for a slot, requested after B with B's priority.
  request("coid://A", 1);
  request("coid://B", 0);
  request("coid://C", 0);
  ASSERT_THAT(mEngine->ledger().runningIds(), UnorderedElementsAre("coid://A", "coid://B"));
  ASSERT_EQ(mEngine->ledger().queuedCount(), 1u);

  LogCapture log;
  DownloadCoordinatorConfig first = resized(3, 5);
  first.optionalStorageValue = 500;
  const DownloadCoordinatorConfig second = resized(1, 7);
  update(first);
  update(second);
  EXPECT_THAT(mListener->calls(), IsEmpty());
  EXPECT_EQ(log.containing("Saving the pending updated config to update the config once the "
                           "currently downloading tracks finish")
                .size(),
            2u);
  EXPECT_TRUE(inForce(mConfig));
  EXPECT_THAT(mPublished->values(), IsEmpty());

  // The next start: a new request, as the end of a download would.
  request("coid://D", 5);

  const auto calls = mListener->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 2),
              UnorderedElementsAre(requeuePause("coid://A"), requeuePause("coid://B")));
  EXPECT_EQ(calls[2], configAnswer(Error::kNoError));
  EXPECT_EQ(log.containing("Updating the delayed config now").size(), 1u);
  EXPECT_TRUE(inForce(second));
  EXPECT_THAT(mPublished->values(), ElementsAre(7));
  // Under the new limit of one, B starts again: its priority beats A's and
  // its request time C's. Nothing else is lost.
  EXPECT_THAT(mEngine->ledger().runningIds(), ElementsAre("coid://B"));
  EXPECT_EQ(mEngine->ledger().queuedCount(), 3u);
  EXPECT_EQ(mUrlRequests->count("B"), 2u);
  EXPECT_EQ(mUrlRequests->count("A"), 1u);
  EXPECT_EQ(mUrlRequests->count("C"), 0u);
}

TEST_F(DownloadConfigUpdateTest, ARefusalWhileAnUpdateIsHeldIsNotToldAndTheHeldOneStays) {
  makeEngine();
  request("coid://Run");
  const DownloadCoordinatorConfig held = resized(4, 12);
  update(held);
  update(movedPrimary("elsewhere"));
  EXPECT_THAT(mListener->calls(), IsEmpty());

  request("coid://Next");
  EXPECT_THAT(mListener->calls(),
              ElementsAre(requeuePause("coid://Run"), configAnswer(Error::kNoError)));
  EXPECT_TRUE(inForce(held));
  EXPECT_EQ(mOpens->load(), 1);
  EXPECT_THAT(mEngine->ledger().runningIds(), UnorderedElementsAre("coid://Run", "coid://Next"));
}

TEST_F(DownloadConfigUpdateTest, AHeldUpdateThatMeetsAMergeAtItsTurnIsRefusedThenAndDropped) {
  makeEngine();
  request("coid://Run");
  update(resized(4, 12));
  mMerging->store(true);
  request("coid://Next");
  EXPECT_THAT(mListener->calls(),
              ElementsAre(requeuePause("coid://Run"), configAnswer(Error::kDownloadInProgress)));
  EXPECT_TRUE(inForce(mConfig));

  // Nothing is held any more.
  mMerging->store(false);
  request("coid://Last");
  EXPECT_EQ(mListener->calls().size(), 2u);
  EXPECT_TRUE(inForce(mConfig));
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(DownloadConfigUpdateTest, UpdatesAreRefusedWhileAMovePrimaryMeetsDownloadsAMergeOrARemoval) {
  struct Case {
    const char* name;
    bool running;
    bool movesPrimary;
    bool merging;
    bool removing;
    Error::Code answer;
  };
  const std::vector<Case> cases = {
      {"primary moves while a download runs", true, true, false, false, Error::kDownloadInProgress},
      {"a merge runs", false, false, true, false, Error::kDownloadInProgress},
      {"a merge runs and the primary moves", false, true, true, false, Error::kDownloadInProgress},
      {"a removal is unconfirmed", false, false, false, true, Error::kRemovalInProgress},
      {"a merge and a removal", false, false, true, true, Error::kRemovalInProgress},
      {"a download, a moved primary and a removal", true, true, false, true,
       Error::kRemovalInProgress},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    mMerging->store(false);
    makeEngine();
    if (each.running) request("coid://Busy");
    if (each.removing) mEngine->removal().noteLocationsBeingRemoved({mTemp / "more-a"});
    mMerging->store(each.merging);
    const size_t before = mListener->calls().size();

    update(each.movesPrimary ? movedPrimary("elsewhere") : resized(5, 99));
    auto calls = mListener->calls();
    EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()),
                ElementsAre(configAnswer(each.answer)));
    EXPECT_TRUE(inForce(mConfig));
    EXPECT_EQ(mOpens->load(), 1);
    EXPECT_THAT(mPublished->values(), IsEmpty());

    // Nothing was held: the next start changes nothing and stops nothing.
    mMerging->store(false);
    request("coid://Later");
    EXPECT_EQ(mListener->calls().size(), before + 1);
    EXPECT_TRUE(inForce(mConfig));
  }
}

}  // namespace
}  // namespace plenkor
