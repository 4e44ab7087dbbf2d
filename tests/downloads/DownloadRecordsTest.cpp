// Download items, the storage configuration taken from the host's record,
// the request queue and the quality rules.
#include "core/Log.h"
#include "downloads/BestAvailableDownloadQualitySelector.h"
#include "downloads/DownloadItem.h"
#include "downloads/DownloadQualitySelector.h"
#include "downloads/DownloadRequestQueue.h"
#include "downloads/SaverDownloadQualitySelector.h"
#include "downloads/StandardDownloadQualitySelector.h"
#include "formats/DASHManifest.h"
#include "network/NetworkStatus.h"
#include "storage/DownloadStorageConfig.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <plenkor/DownloadCoordinatorConfig.h>
#include <plenkor/NetworkStatusProvider.h>
#include <plenkor/PlayerAudioQuality.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using namespace std::chrono_literals;

// This text is looked up in the captured records. If the logged wording changes, the rows below
// that expect one such line fail, while the rows that expect none go on passing.
constexpr char kMissingQualityLine[] =
    "Unable to find requested quality in manifest. Returning lowest quality index.";

// The numbers and paths all differ from one another, so a test that reads a value back also shows
// two fields swapped. Every optional is set, which the tests that reset one or change its contents
// rely on. The record is returned by value, so a test alters its own copy.
DownloadCoordinatorConfig fullConfig() {
  DownloadCoordinatorConfig config;
  config.downloadStoragePath = "/owned";
  config.primaryDownloadStoragePath = "/primary";
  config.extraDownloadStoragePath = "/quickplay";
  config.additionalDownloadStoragePaths = std::vector<std::string>{"/extra/a", "/extra/b"};
  config.optionalStorageValue = 1500;
  config.storageFlag = true;
  config.concurrentDownloadLimit = 3;
  config.alternateConcurrentDownloadLimit = 5;
  config.maximumStorageSizeMB = 4096;
  config.minimumFreeSpaceMB = 512;
  config.storageValue1 = 7;
  config.storageValue2 = 9;
  config.optionalStorageCount = 100;
  // This ends up as downloadQuality, where 2 picks the standard rule. A test that needs another
  // rule must overwrite it.
  config.storageValue3 = 2;
  return config;
}

// Several host fields have names that do not tell what they become, so this test doubles as the
// map: storageFlag turns into useReceivedFileNames, storageValue3 into downloadQuality,
// optionalStorageValue into progressIntervalMs and optionalStorageCount into maximumPageSize.
TEST(DownloadStorageConfigTest, TakesTheHostRecordFieldByPosition) {
  const DownloadStorageConfig config(fullConfig());
  EXPECT_EQ(config.ownedContentPath, "/owned");
  EXPECT_EQ(config.primaryDownloadStoragePath, "/primary");
  EXPECT_EQ(config.quickplayStoragePath, "/quickplay");
  EXPECT_EQ(config.additionalDownloadStoragePaths,
            (std::vector<std::filesystem::path>{"/extra/a", "/extra/b"}));
  EXPECT_TRUE(config.useReceivedFileNames);
  EXPECT_EQ(config.maxConcurrentDownloads, 3);
  EXPECT_EQ(config.alternateMaxConcurrentDownloads, 5);
  EXPECT_EQ(config.maximumStorageSizeMB, 4096);
  EXPECT_EQ(config.minimumFreeSpaceMB, 512);
  // The order within the pair matters: storageValue1 is the first entry and storageValue2 the
  // second.
  EXPECT_EQ(config.sizeLimitMB, (std::array<int32_t, 2>{{7, 9}}));
  EXPECT_EQ(config.downloadQuality, 2);
  EXPECT_EQ(config.progressIntervalMs, 1500);
  EXPECT_EQ(config.maximumPageSize, 100);
}

// An unset optional does not stay optional in the storage configuration: paths come out empty and
// numbers come out as 0. Starting from the full record leaves the four resets as the one
// difference.
TEST(DownloadStorageConfigTest, AbsentOptionalsGiveEmptyPathsAndZeros) {
  DownloadCoordinatorConfig host = fullConfig();
  host.extraDownloadStoragePath.reset();
  host.additionalDownloadStoragePaths.reset();
  host.optionalStorageValue.reset();
  host.optionalStorageCount.reset();
  const DownloadStorageConfig config(host);
  EXPECT_TRUE(config.quickplayStoragePath.empty());
  EXPECT_TRUE(config.additionalDownloadStoragePaths.empty());
  EXPECT_EQ(config.progressIntervalMs, 0);
  EXPECT_EQ(config.maximumPageSize, 0);
}

// Each row changes a single host field and must make the result unequal to the base. A field that
// equality forgets shows up as the one failing row, so a new field needs a row of its own.
TEST(DownloadStorageConfigTest, EveryFieldTakesPartInEquality) {
  const DownloadStorageConfig base(fullConfig());
  EXPECT_EQ(base, DownloadStorageConfig(fullConfig()));
  // The lambdas capture nothing, so they convert to plain function pointers. The owned path row
  // relies on paths comparing element by element: "/owned/" has an empty last element that
  // "/owned" lacks, so the two differ.
  const std::vector<std::pair<const char*, void (*)(DownloadCoordinatorConfig&)>> changes = {
      {"owned path", [](DownloadCoordinatorConfig& c) { c.downloadStoragePath = "/owned/"; }},
      {"primary path",
       [](DownloadCoordinatorConfig& c) { c.primaryDownloadStoragePath = "/Primary"; }},
      {"quickplay path", [](DownloadCoordinatorConfig& c) { c.extraDownloadStoragePath.reset(); }},
      {"additional order",
       [](DownloadCoordinatorConfig& c) {
         // The same two paths in the other order must count as a change, so the list is compared
         // as a sequence and not as a set.
         c.additionalDownloadStoragePaths = std::vector<std::string>{"/extra/b", "/extra/a"};
       }},
      {"additional count",
       [](DownloadCoordinatorConfig& c) { c.additionalDownloadStoragePaths->pop_back(); }},
      {"file names", [](DownloadCoordinatorConfig& c) { c.storageFlag = false; }},
      {"concurrency", [](DownloadCoordinatorConfig& c) { c.concurrentDownloadLimit = 4; }},
      {"alternate concurrency",
       [](DownloadCoordinatorConfig& c) { c.alternateConcurrentDownloadLimit = 6; }},
      {"maximum size", [](DownloadCoordinatorConfig& c) { c.maximumStorageSizeMB = 1; }},
      {"free space", [](DownloadCoordinatorConfig& c) { c.minimumFreeSpaceMB = 1; }},
      {"size limit first", [](DownloadCoordinatorConfig& c) { c.storageValue1 = 1; }},
      {"size limit second", [](DownloadCoordinatorConfig& c) { c.storageValue2 = 1; }},
      {"quality", [](DownloadCoordinatorConfig& c) { c.storageValue3 = 3; }},
      {"progress interval", [](DownloadCoordinatorConfig& c) { c.optionalStorageValue = 1; }},
      {"page size cap", [](DownloadCoordinatorConfig& c) { c.optionalStorageCount = 1; }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh record for each row keeps the changes from adding up. With a shared one, the rows
    // after the first would differ from the base whatever their own change did.
    DownloadCoordinatorConfig host = fullConfig();
    change(host);
    EXPECT_NE(base, DownloadStorageConfig(host)) << name;
  }
}

// The two kinds are not opposites: an item with the "other" scheme is neither catalogue nor owned,
// yet it still gets the primary folder.
TEST(DownloadItemTest, FolderAndKindFollowTheScheme) {
  const DownloadStorageConfig config(fullConfig());
  const struct {
    const char* uri;
    const char* folder;
    bool catalogue;
    bool owned;
  } cases[] = {
      {"zeln://T1", "/primary", true, false},   {"aac://T1", "/primary", true, false},
      {"coid://T1", "/owned", false, true},     {"owned://T1", "/owned", false, true},
      {"other://T1", "/primary", false, false},
  };
  for (const auto& c : cases) {
    const DownloadItem item(c.uri, 1, 8, config);
    EXPECT_EQ(item.mDownloadFolder, c.folder) << c.uri;
    EXPECT_EQ(item.isCatalogueTrack(), c.catalogue) << c.uri;
    EXPECT_EQ(item.isOwnedTrack(), c.owned) << c.uri;
    EXPECT_EQ(item.getTrackId(), "T1") << c.uri;
    EXPECT_EQ(item.mPriority, 1);
    EXPECT_EQ(item.mReason, 8);
    // Zero stands for a quality not chosen yet; selectQuality fills it in later from a manifest.
    EXPECT_EQ(item.mQuality, 0);
    EXPECT_TRUE(item.mInitiationPending);
    EXPECT_FALSE(item.hasRequest());
    // The selector is made along with the item, for owned schemes too, although their quality is
    // never picked from a manifest here.
    EXPECT_NE(item.mQualitySelector, nullptr);
  }
  // A default item has an empty URI, and that is how the queue tests below recognise that pop or
  // remove had nothing to give.
  const DownloadItem empty;
  EXPECT_TRUE(empty.mTrackUri.isEmpty());
  EXPECT_EQ(empty.mQualitySelector, nullptr);
  EXPECT_TRUE(empty.mInitiationPending);
  EXPECT_FALSE(empty.mPaused);
}

// A manifest whose representations carry these quality codes, lowest first.
std::shared_ptr<DASHManifest> manifestWith(const std::vector<PlayerAudioQuality>& qualities) {
  // The position in this list is the index a selector returns, so the order given by the caller
  // decides what the expected numbers mean.
  DASHManifest::Representations representations;
  for (PlayerAudioQuality quality : qualities) {
    auto stream = std::make_shared<StreamMetadata>();
    stream->quality = static_cast<int32_t>(quality);
    FragmentLocator fragment;
    // The stream and its one fragment carry the same code, so the outcome does not depend on which
    // of the two is read.
    fragment.quality = static_cast<int32_t>(quality);
    stream->fragments.push_back(fragment);
    representations.push_back(stream);
  }
  return std::make_shared<DASHManifest>(TrackURI("zeln://T1"), representations, std::nullopt,
                                        std::nullopt, std::nullopt);
}

// The best rule takes the last index, the saver rule the first, and the standard rule looks for
// High and falls back to index 0. For Low, Medium, HD48 the standard rule therefore gives 0 and
// not Medium at 1. Unknown counts as High, so Unknown, HD44 gives 0 without the fallback line.
TEST(DownloadQualitySelectorTest, EachRuleOverItsManifests) {
  using Q = PlayerAudioQuality;
  const BestAvailableDownloadQualitySelector best;
  const StandardDownloadQualitySelector standard;
  const SaverDownloadQualitySelector saver;
  const struct {
    std::vector<Q> qualities;
    int32_t best, standard, saver;
    // The standard rule found no High and took the lowest: said at info,
    // since a catalogue without High is no fault of the download.
    bool noHigh;
  } cases[] = {
      {{Q::Low, Q::Medium, Q::High}, 2, 2, 0, false},
      {{Q::Low, Q::High, Q::HD44}, 2, 1, 0, false},
      {{Q::Low, Q::Medium, Q::HD48}, 2, 0, 0, true},
      {{Q::HD44}, 0, 0, 0, true},
      // AAC names no quality and is stored as High.
      {{Q::Unknown}, 0, 0, 0, false},
      {{Q::Unknown, Q::HD44}, 1, 0, 0, false},
  };
  LogLevelGuard level;
  // The fallback line is written at info, so a stricter level would drop it and the rows with
  // noHigh would find nothing.
  Log::instance().setLogLevel(PlayerLogLevel::Info);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.qualities.size()) + " qualities, best " +
                 std::to_string(c.best));
    const auto manifest = manifestWith(c.qualities);
    // A capture per row keeps the counts apart. All three rules run inside it, so a count of one
    // also shows that the best and saver rules do not write the line.
    LogCapture capture;
    EXPECT_EQ(best.selectQualityIndex(manifest), c.best);
    EXPECT_EQ(saver.selectQualityIndex(manifest), c.saver);
    EXPECT_EQ(standard.selectQualityIndex(manifest), c.standard);
    const std::vector<CapturedRecord> lines = capture.containing(kMissingQualityLine);
    // This has to be an ASSERT, since lines[0] is read next and does not exist when the count is
    // wrong.
    ASSERT_EQ(lines.size(), c.noHigh ? 1u : 0u);
    if (c.noHigh) {
      EXPECT_EQ(lines[0].level, PlayerLogLevel::Info);
    }
    for (const CapturedRecord& record : capture.records()) {
      EXPECT_LT(record.level, PlayerLogLevel::Warning) << record.message;
    }
  }
}

TEST(DownloadQualitySelectorTest, SettingsChooseTheRule) {
  // High sits at index 2 of four, so the three rules give three different answers (3, 2 and 0) and
  // none can pass for another.
  const auto manifest = manifestWith({PlayerAudioQuality::Low, PlayerAudioQuality::Medium,
                                      PlayerAudioQuality::High, PlayerAudioQuality::HD44});
  // Setting -> index the rule picks: best 3, standard 2 (High), saver 0;
  // settings outside 0..3 get the best available.
  const std::pair<int32_t, int32_t> cases[] = {{0, 3}, {1, 3}, {2, 2}, {3, 0}, {4, 3}, {-1, 3}};
  for (const auto& [setting, index] : cases) {
    const auto selector = DownloadQualitySelector::create(setting);
    ASSERT_NE(selector, nullptr) << setting;
    EXPECT_EQ(selector->selectQualityIndex(manifest), index) << setting;
  }
}

TEST(DownloadItemTest, SelectQualitySetsTheChosenRepresentationsQuality) {
  DownloadCoordinatorConfig host = fullConfig();
  // Setting 0 asks for the best available. With the 2 from fullConfig the standard rule would stop
  // at High, index 0, and UHD96 would not be recorded.
  host.storageValue3 = 0;
  const DownloadStorageConfig config(host);
  const auto manifest = manifestWith({PlayerAudioQuality::High, PlayerAudioQuality::UHD96});

  DownloadItem catalogue("zeln://T1", 0, 0, config);
  EXPECT_TRUE(catalogue.selectQuality(manifest));
  EXPECT_EQ(catalogue.mQuality, static_cast<int32_t>(PlayerAudioQuality::UHD96));

  // A representation without a quality code (AAC) is stored as High, and
  // recorded so.
  DownloadItem aac("zeln://T3", 0, 0, config);
  EXPECT_TRUE(aac.selectQuality(manifestWith({PlayerAudioQuality::Unknown})));
  EXPECT_EQ(aac.mQuality, static_cast<int32_t>(PlayerAudioQuality::High));

  // Owned content has no quality to choose: the call succeeds even with a manifest at hand and
  // leaves the quality at 0. A true result therefore does not mean that a quality was set.
  DownloadItem owned("coid://T1", 0, 0, config);
  EXPECT_TRUE(owned.selectQuality(manifest));
  EXPECT_EQ(owned.mQuality, 0);

  // Nothing to choose from: reported, and the quality stays unchosen.
  DownloadItem bare("zeln://T2", 0, 0, config);
  EXPECT_FALSE(bare.selectQuality(manifestWith({})));
  EXPECT_EQ(bare.mQuality, 0);
}

// A test switches networks by assigning `type`. No notifier is kept or called, so the change is
// seen only because the type is asked for again when the queue is used.
class ScriptedNetwork : public NetworkStatusProvider {
 public:
  std::string getNetworkType() override { return type; }
  bool isConnected() override { return true; }
  void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>&) override {}
  void stopMonitoring() override {}
  std::string type = "WIFI";
};

class DownloadRequestQueueTest : public ::testing::Test {
 protected:
  // NetworkStatus is reached through static calls and so outlives the fixture. It is initialised
  // before the provider is set, and shut down afterwards so that the next test does not inherit
  // this network.
  void SetUp() override {
    NetworkStatus::initialize();
    NetworkStatus::setProvider(mNetwork);
  }
  void TearDown() override { NetworkStatus::shutdown(); }

  // Items made at distinct, increasing times.
  DownloadItem item(const std::string& uri, int32_t priority) {
    DownloadItem made(uri, priority, 0, mConfig);
    made.mQueuedTime = mClock;
    // Stepping a clock of its own by 1 ms makes age follow the order of the calls. Real clock
    // readings taken this close together could be equal and leave the order of equal priorities
    // open.
    mClock += 1ms;
    return made;
  }

  // Popping stops at the first item with an empty URI. Requests held back by the network end the
  // loop just as an exhausted queue does, so a short result does not prove that the queue holds
  // nothing.
  std::vector<std::string> drain(DownloadRequestQueue& queue) {
    std::vector<std::string> order;
    for (DownloadItem next = queue.pop(); !next.mTrackUri.isEmpty(); next = queue.pop()) {
      order.push_back(next.mTrackUri.toString());
    }
    return order;
  }

  std::shared_ptr<ScriptedNetwork> mNetwork = std::make_shared<ScriptedNetwork>();
  DownloadStorageConfig mConfig{fullConfig()};
  DownloadItem::TimePoint mClock = std::chrono::steady_clock::now();
};

// A lower number goes first. The items are queued at 0, 1, 2 and 3 ms, so first0 (1 ms) leads
// second0 (3 ms), and only then come late1 (0 ms) and later1 (2 ms), although late1 is the oldest
// of all.
TEST_F(DownloadRequestQueueTest, PriorityFirstThenAge) {
  DownloadRequestQueue queue;
  queue.push(item("zeln://late1", 1));
  queue.push(item("zeln://first0", 0));
  queue.push(item("zeln://later1", 1));
  queue.push(item("zeln://second0", 0));
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"zeln://first0", "zeln://second0",
                                                    "zeln://late1", "zeln://later1"}));
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.pop().mTrackUri.isEmpty());
}

TEST_F(DownloadRequestQueueTest, PriorityTwoWaitsOnMobileNetworks) {
  DownloadRequestQueue queue;
  queue.push(item("zeln://A", 2));
  queue.push(item("zeln://B", 2));
  mNetwork->type = "MOBILE";
  // This checks the precondition first: if MOBILE did not map to "OTA", the expectations below
  // would fail for a reason outside the queue.
  ASSERT_EQ(NetworkStatus::getNetworkSource(), "OTA");
  // empty() answers whether something can be popped now, while size() and contains() count waiting
  // requests too. That is why an empty queue can have size 2 here.
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_TRUE(queue.contains("zeln://B"));
  EXPECT_TRUE(queue.pop().mTrackUri.isEmpty());
  // A waiting request is still taken out when asked for by name: a cancel or
  // pause holds whatever the network.
  EXPECT_EQ(queue.remove("zeln://B").mTrackUri.toString(), "zeln://B");
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_FALSE(queue.contains("zeln://B"));

  // Nothing is pushed and no one is notified; the waiting request becomes available simply because
  // the network is looked at anew.
  mNetwork->type = "WIFI";
  EXPECT_FALSE(queue.empty());
  EXPECT_EQ(drain(queue), (std::vector<std::string>{"zeln://A"}));
}

TEST_F(DownloadRequestQueueTest, RemoveKeepsTheRestInOrder) {
  DownloadRequestQueue queue;
  for (const auto& [uri, priority] :
       std::vector<std::pair<std::string, int32_t>>{{"zeln://a", 3},
                                                    {"zeln://b", 0},
                                                    {"zeln://c", 2},
                                                    {"zeln://d", 1},
                                                    {"zeln://e", 0},
                                                    {"zeln://f", 1}}) {
    queue.push(item(uri, priority));
  }
  // Removing an unknown URI gives back an empty item and leaves the queue as it was.
  EXPECT_TRUE(queue.remove("zeln://missing").mTrackUri.isEmpty());
  EXPECT_EQ(queue.remove("zeln://b").mTrackUri.toString(), "zeln://b");
  EXPECT_FALSE(queue.contains("zeln://b"));
  EXPECT_EQ(queue.remove("zeln://d").mPriority, 1);
  EXPECT_EQ(queue.size(), 4u);
  // With b and d gone, e (0), f (1), c (2) and a (3) remain and must still come out by priority,
  // so taking entries from the middle must not upset the order. c has priority 2 and comes out
  // only because the scripted network starts as WIFI.
  EXPECT_EQ(drain(queue),
            (std::vector<std::string>{"zeln://e", "zeln://f", "zeln://c", "zeln://a"}));
}

}  // namespace
}  // namespace plenkor
