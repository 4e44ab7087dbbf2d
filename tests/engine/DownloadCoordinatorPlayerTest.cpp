// The download coordinator as a host gets it from the player: none before
// init, one started on the main pool after it, the same one on every later
// call, and a new one once removal of all downloads has begun.
#include "engine/EngineTestSupport.h"

#include "core/Broker.h"
#include "core/Connection.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/MessageLoggedSignal.h"
#include "core/TrackURI.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/DownloadStorage.h"
#include "storage/DownloadStorageConfig.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/QuietDownloadListener.h"

#include <plenkor/DownloadCoordinator.h>
#include <plenkor/DownloadCoordinatorListener.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

using SilentDownloadListener = QuietDownloadListener;

// Gives each test a coordinator configuration with folders under the fixture's own directory, and
// a way to fill the download store before a coordinator is created. Tests that seed do so after
// initPlayer() and before createDownloadCoordinator(), so that the coordinator finds the entries
// when it starts.
class DownloadCoordinatorPlayerTest : public EngineFixture {
 protected:
  // Owned and primary content get separate folders, so the purge test can tell which one was
  // removed. The free-space value of 77 is what the configuration event is later expected to
  // carry.
  DownloadCoordinatorConfig coordinatorConfig() const {
    DownloadCoordinatorConfig config;
    config.downloadStoragePath = (mDirectory / "owned").string();
    config.primaryDownloadStoragePath = (mDirectory / "primary").string();
    config.concurrentDownloadLimit = 1;
    config.minimumFreeSpaceMB = 77;
    return config;
  }

  // Completed entries written through the store, as earlier downloads left them.
  void seedCompletedTracks() {
    // The store is opened here directly, without a coordinator, and from the same configuration
    // the tests pass later, so both use the same paths.
    DownloadStorage::initialize(DownloadStorageConfig(coordinatorConfig()));
    for (const char* uri : {"zeln://Seed1", "zeln://Seed2"}) {
      // The callback holds this promise by reference. Waiting for its result inside the loop keeps
      // the promise alive until the write has answered, and finishes each write before the store
      // is shut down.
      std::promise<Error::Code> written;
      DownloadStorage::setCompletedTracks(
          CompletedIdentifier(TrackURI(uri), PlayerAudioQuality::High), 0,
          [&written](const std::string&, const Error& error) {
            written.set_value(error.getCode());
          });
      ASSERT_EQ(written.get_future().get(), Error::kNoError);
    }
    // Closes the store again, so the coordinator created afterwards opens it itself and has to
    // read the entries back.
    DownloadStorage::shutdown();
  }

  std::shared_ptr<SilentDownloadListener> mDownloadListener =
      std::make_shared<SilentDownloadListener>();
};

// The refusal must also leave no trace: the store stays closed and the primary folder is not
// created.
TEST_F(DownloadCoordinatorPlayerTest, NoCoordinatorBeforeInit) {
  mPlayer = createPlayer();
  EXPECT_EQ(mPlayer->createDownloadCoordinator(coordinatorConfig(), mDownloadListener), nullptr);
  EXPECT_FALSE(DownloadStorage::isInitialized());
  EXPECT_FALSE(std::filesystem::exists(mDirectory / "primary"));
}

TEST_F(DownloadCoordinatorPlayerTest,
       OneCoordinatorStartsOnTheDownloadSequenceAndIsHandedOutAgain) {
  initPlayer();
  mPlayer->setLogLevel(PlayerLogLevel::Trace);
  seedCompletedTracks();

  // -1 stands for a line that was not seen, so the pool comparison below fails if the start is not
  // logged.
  std::atomic<int> startPool{-1};
  // The slot runs on the thread that logs the message, which is how the pool of the start becomes
  // known. The connection is declared after `startPool`, so it is closed before that variable goes
  // away.
  boost::signals2::scoped_connection watch = Log::instance().messageLogged.connect(
      [&startPool](std::int64_t, PlayerLogLevel, const std::string& message, const std::string&) {
        if (message.find("The download engine has been initialized with:") != std::string::npos) {
          startPool = Dispatcher::currentPoolType();
        }
      });
  // Carries the number of event arguments and the first of them. It can be set once only, so the
  // test counts on a single configuration event.
  std::promise<std::pair<size_t, int64_t>> published;
  // The subscription and the log capture are in place before the coordinator is created, because
  // the start runs on another thread and could publish before a later subscriber was there.
  auto subscription = Broker::subscribe(
      EventNames::kConfigDownloadCoordinatorConfigSetEvent,
      [&published](const AnyArgs& args) {
        published.set_value(
            {args.size(), std::get<0>(DownloadCoordinatorConfigSetEvent::read(args))});
      },
      Dispatcher::kIOThread);
  LogCapture log;

  std::shared_ptr<DownloadCoordinator> first =
      mPlayer->createDownloadCoordinator(coordinatorConfig(), mDownloadListener);
  ASSERT_NE(first, nullptr);
  // A different limit and a new listener make the second call differ from the first, so getting
  // the same pointer shows that the arguments of later calls do not lead to another coordinator.
  DownloadCoordinatorConfig other = coordinatorConfig();
  other.concurrentDownloadLimit = 9;
  EXPECT_EQ(mPlayer->createDownloadCoordinator(other, std::make_shared<SilentDownloadListener>()),
            first);

  auto answer = published.get_future();
  ASSERT_EQ(answer.wait_for(kPoolTimeout), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::make_pair(size_t{1}, int64_t{77}));
  // Read after the wait for the event, since the start runs on the download pool and not on this
  // thread.
  EXPECT_EQ(startPool.load(), static_cast<int>(Dispatcher::kDownloadThread));
  // The "\\n" in the literal is a backslash and an "n" in the message, not a line break. Both
  // seeded tracks were stored at High, hence "high: 2" and zeros elsewhere.
  ASSERT_TRUE(log.waitFor("Number of track count for low: 0\\nmedium: 0\\nhigh: 2\\nhd: 0\\nuhd: 0",
                          std::chrono::duration_cast<std::chrono::milliseconds>(kPoolTimeout)));
  EXPECT_EQ(first->isAvailableOffline("zeln://Seed1"),
            TrackQualityEntry(static_cast<int32_t>(PlayerAudioQuality::High), "zeln://Seed1"));
}

TEST_F(DownloadCoordinatorPlayerTest, ANewCoordinatorOnceRemovalHasStarted) {
  initPlayer();
  std::shared_ptr<DownloadCoordinator> first =
      mPlayer->createDownloadCoordinator(coordinatorConfig(), mDownloadListener);
  ASSERT_NE(first, nullptr);
  // Nothing waits for the removal to end: the next call comes straight after it and must already
  // give a new coordinator with the store open.
  first->removeAllDownloads(std::nullopt);

  std::shared_ptr<DownloadCoordinator> second =
      mPlayer->createDownloadCoordinator(coordinatorConfig(), mDownloadListener);
  ASSERT_NE(second, nullptr);
  // `first` is still held here, so its address cannot have been reused and different pointers do
  // mean different objects.
  EXPECT_NE(second, first);
  EXPECT_TRUE(DownloadStorage::isInitialized());
  // From now on the replacement is the one handed out again.
  EXPECT_EQ(mPlayer->createDownloadCoordinator(coordinatorConfig(), mDownloadListener), second);
}

TEST_F(DownloadCoordinatorPlayerTest, PurgeOnShutdownRemovesEveryDownloadLocationButOwnedContent) {
  initPlayer();
  seedCompletedTracks();
  DownloadCoordinatorConfig config = coordinatorConfig();
  config.extraDownloadStoragePath = (mDirectory / "quickplay").string();
  config.additionalDownloadStoragePaths = std::vector<std::string>{(mDirectory / "extra").string()};
  // A file in downloadStoragePath, the one location the purge has to leave alone.
  const std::filesystem::path owned = mDirectory / "owned" / "Mine51";
  std::filesystem::create_directories(owned.parent_path());
  // The unnamed stream is closed at the end of the statement, so the bytes are written before the
  // coordinator starts.
  std::ofstream(owned) << "owned bytes";
  std::filesystem::create_directories(mDirectory / "quickplay");
  std::filesystem::create_directories(mDirectory / "extra");
  ASSERT_NE(mPlayer->createDownloadCoordinator(config, mDownloadListener), nullptr);
  // The folders are checked before the shutdown as well; otherwise their absence afterwards would
  // not prove that the purge removed them.
  ASSERT_TRUE(std::filesystem::exists(mDirectory / "primary"));
  ASSERT_TRUE(std::filesystem::exists(mDirectory / "quickplay"));
  ASSERT_TRUE(std::filesystem::exists(mDirectory / "extra"));

  // `true` asks for the purge; the test of calls after shutdown passes false.
  mPlayer->shutdown(true);
  EXPECT_FALSE(std::filesystem::exists(mDirectory / "primary"));
  EXPECT_FALSE(std::filesystem::exists(mDirectory / "quickplay"));
  EXPECT_FALSE(std::filesystem::exists(mDirectory / "extra"));
  EXPECT_TRUE(std::filesystem::exists(owned));
}

TEST_F(DownloadCoordinatorPlayerTest, AConfigurationThatCannotBeUsedGivesNoCoordinator) {
  initPlayer();
  DownloadCoordinatorConfig config = coordinatorConfig();
  // The explicit length of 8 (3 + 1 + 4) keeps the null character inside the string. Built from
  // the literal alone, the path would end at "bad" and be an ordinary one.
  config.primaryDownloadStoragePath = std::string("bad\0path", 8);
  LogCapture log;
  // The host sees the failure as a null pointer, not as an exception; the cause goes to the log,
  // once.
  EXPECT_EQ(mPlayer->createDownloadCoordinator(config, mDownloadListener), nullptr);
  EXPECT_EQ(
      log.containing("Could not initialize the downloadCoordinatorEngine. Exception: ").size(), 1u);
  // The next call tries again.
  EXPECT_NE(mPlayer->createDownloadCoordinator(coordinatorConfig(), mDownloadListener), nullptr);
}

// After the player has shut down, a coordinator the host still holds answers
// every call at once, as its header says (commands do nothing, queries give
// the empty answer), and none throws. Before, a query waited the sequence's
// whole answer time for a task dropped on the stopped sequence, then threw.
TEST_F(DownloadCoordinatorPlayerTest, AfterShutdownEveryOperationAnswersAtOnceWithoutThrowing) {
  initPlayer();
  std::shared_ptr<DownloadCoordinator> coordinator =
      mPlayer->createDownloadCoordinator(coordinatorConfig(), mDownloadListener);
  ASSERT_NE(coordinator, nullptr);
  // Set while the sequence still runs, so that a later query has a value other than the default
  // false to return.
  coordinator->setDownloadOnWifiOnly(true);
  mPlayer->shutdown(false);

  // Wraps a command that returns nothing so that it fits the same table as the queries. Its answer
  // is the empty string, which leaves the time and the absence of an exception as the real checks.
  // The call is captured by copy because the returned function outlives this one.
  auto none = [](std::function<void(DownloadCoordinator&)> call) {
    return [call](DownloadCoordinator& c) {
      call(c);
      return std::string();
    };
  };
  const std::vector<std::string> ids = {"zeln://Seed1"};
  const std::string folder = (mDirectory / "primary").string();
  // One row per operation, run in table order on the same coordinator. The order matters for the
  // Wi-Fi setting: the late setDownloadOnWifiOnly(false) comes before the query, whose "1" shows
  // that the late call changed nothing.
  struct Case {
    const char* operation;
    std::function<std::string(DownloadCoordinator&)> run;
    std::string answer;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"downloadTracks", none([](DownloadCoordinator& c) { c.downloadTracks({{"zeln://New1"}}); }), ""},
      {"setBackgroundMode", none([](DownloadCoordinator& c) { c.setBackgroundMode(true); }), ""},
      {"cancelDownloads", none([&](DownloadCoordinator& c) { c.cancelDownloads(ids); }), ""},
      {"removeDownload", none([](DownloadCoordinator& c) {
         c.removeDownload("zeln://Seed1", DownloadReason::UserInitiated); }), ""},
      {"pauseDownload", none([&](DownloadCoordinator& c) { c.pauseDownload(ids); }), ""},
      {"resumeDownload", none([](DownloadCoordinator& c) { c.resumeDownload("zeln://Seed1"); }), ""},
      {"getTracks", [&](DownloadCoordinator& c) { return std::to_string(c.getTracks(false, 0).size()); }, "0"},
      {"getTracks quickplay", [&](DownloadCoordinator& c) { return std::to_string(c.getTracks(true, 0).size()); }, "0"},
      {"isAvailableOffline", [](DownloadCoordinator& c) {
         return std::string(c.isAvailableOffline("zeln://Seed1") ? "stored" : "empty"); }, "empty"},
      {"queryOfflineLicenses", [](DownloadCoordinator& c) { return std::to_string(c.queryOfflineLicenses()); }, "0"},
      {"setDownloadOnWifiOnly", none([](DownloadCoordinator& c) { c.setDownloadOnWifiOnly(false); }), ""},
      // The last setting the sequence took.
      {"isDownloadOnWifiOnly", [](DownloadCoordinator& c) { return std::to_string(c.isDownloadOnWifiOnly()); }, "1"},
      {"getStorageInfo", [&](DownloadCoordinator& c) { return std::to_string(c.getStorageInfo().size()); }, "0"},
      {"getDownloadFolderInfo", [&](DownloadCoordinator& c) {
         return std::to_string(c.getDownloadFolderInfo().size()); }, "0"},
      {"updateConfig", none([this](DownloadCoordinator& c) { c.updateConfig(coordinatorConfig()); }), ""},
      {"mergeDownloadLocation", none([&](DownloadCoordinator& c) { c.mergeDownloadLocation(folder); }), ""},
      {"clearCache", none([](DownloadCoordinator& c) { c.clearCache(); }), ""},
      {"getQuickplaySize", [](DownloadCoordinator& c) { return std::to_string(c.getQuickplaySize()); }, "0"},
      {"getSize", [](DownloadCoordinator& c) { return std::to_string(c.getSize()); }, "0"},
      {"onDeviceAuthorized", none([](DownloadCoordinator& c) { c.onDeviceAuthorized(); }), ""},
      {"perfTest", none([&](DownloadCoordinator& c) { c.perfTest(folder, "after shutdown"); }), ""},
      {"removeAllDownloads", none([](DownloadCoordinator& c) { c.removeAllDownloads(std::nullopt); }), ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Only a call that waits for something fails the deadline: the best of
    // three tries is taken, so one try the machine held up does not.
    auto best = std::chrono::steady_clock::duration::max();
    // Tries of 2, 40 and 1 ms give a best of 1 ms and pass, while a call that waits each time has
    // no short try to save it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto start = std::chrono::steady_clock::now();
      std::string answer;
      // After an exception `answer` stays empty, which is also what a command row expects, so for
      // those rows only this check notices it.
      EXPECT_NO_THROW(answer = c.run(*coordinator));
      best = std::min(best, std::chrono::steady_clock::now() - start);
      // The answer is checked on each try, not just the fastest, so repeating a call must not
      // change it.
      EXPECT_EQ(answer, c.answer);
    }
    EXPECT_LT(best, std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
