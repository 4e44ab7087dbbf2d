// A re-download at another quality that completes, in a separate process
// that is killed, or shuts down, the moment the host hears downloadCompleted:
// the next start finds exactly one whole copy (the new one), no completed
// entry without its parts and nothing of the replaced copy, and the track
// reads back whole, as offline playback reads it.
#include "DownloadCoordinatorSupport.h"
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/TrackURI.h"
#include "downloads/DownloadCoordinatorEngine.h"
#include "metrics/Metrics.h"
#include "network/NetworkStatus.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadStorage.h"
#include "storage/DownloadStoreManager.h"
#include "storage/InitSegmentIdentifier.h"
#include "storage/LocalStorage.h"
#include "storage/ManifestIdentifier.h"
#include "storage/SegmentIdentifier.h"
#include "support/DispatcherFixture.h"
#include "support/ForkedChild.h"
#include "support/QuietDownloadListener.h"
#include "support/Sanitizers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace plenkor {
namespace {
namespace quality_change_kill {

namespace fs = std::filesystem;
using Q = PlayerAudioQuality;

constexpr char kTrack[] = "zeln://Q77";
constexpr Q kReplaced = Q::HD44;
constexpr Q kNew = Q::High;
constexpr int kFragments = 8;
constexpr int kRounds = 20;
constexpr int32_t kPageSize = 49620;
// Only a hung child gets near it.
constexpr int kWatchdogMs = 120000;

// The pools the stores and the engine need; a forked child starts its own,
// so the parent holds them only while it looks at the store.
class EnginePools : public test::ProcessPools {
 public:
  EnginePools()
      : ProcessPools({Dispatcher::kIOThread, Dispatcher::kMainThread,
                      Dispatcher::kApplicationCallbackThread, Dispatcher::kDownloadThread}) {}
};

// The bytes of each part of a copy, different per quality.
std::map<std::string, std::string> partsOf(Q quality) {
  std::mt19937 random(77 + static_cast<int>(quality));
  auto bytes = [&random](size_t size) {
    std::string made(size, '\0');
    for (char& byte : made) byte = static_cast<char>(random());
    return made;
  };
  const TrackURI uri(kTrack);
  std::map<std::string, std::string> parts;
  parts[InitSegmentIdentifier(uri, quality).getKey()] = bytes(804);
  for (int n = 0; n < kFragments; ++n)
    parts[SegmentIdentifier(uri, quality, n).getKey()] = bytes(4096);
  return parts;
}

DownloadStorageConfig storageConfig(const fs::path& primary) {
  DownloadStorageConfig config;
  config.primaryDownloadStoragePath = primary;
  config.maximumStorageSizeMB = 1 << 20;
  config.minimumFreeSpaceMB = 0;
  return config;
}

// One write through download storage, waited for; false when it failed.
bool storeThrough(const std::function<void(const DownloadStorage::Callback&)>& write) {
  auto answered = std::make_shared<std::promise<Error>>();
  std::future<Error> answer = answered->get_future();
  write([answered](const std::string&, const Error& error) { answered->set_value(error); });
  return answer.wait_for(std::chrono::milliseconds(kWatchdogMs)) == std::future_status::ready &&
         answer.get() == Error::kNoError;
}

bool storeParts(const std::map<std::string, std::string>& parts, Q quality) {
  const TrackURI uri(kTrack);
  for (const auto& [key, bytes] : parts) {
    const std::string number = key.substr(key.rfind('.') + 1);
    const bool init = number == "initSegment";
    const TrackAudioIdentifier identifier =
        init
            ? static_cast<TrackAudioIdentifier>(InitSegmentIdentifier(uri, quality))
            : static_cast<TrackAudioIdentifier>(SegmentIdentifier(uri, quality, std::stoi(number)));
    if (!storeThrough([&, value = bytes](const DownloadStorage::Callback& callback) {
          DownloadStorage::setSegment(identifier, 0, value, callback);
        })) {
      return false;
    }
  }
  return true;
}

// Tells the parent of each downloadCompleted.
class ReportingListener : public test::QuietDownloadListener {
 public:
  ReportingListener(int report, std::shared_ptr<std::promise<void>> completed)
      : mReport(report), mCompleted(std::move(completed)) {}
  void downloadCompleted(const std::string&, const EngineError& error,
                         const std::optional<std::string>&) override {
    const char heard = error.code == EngineError::kNoError ? 'c' : 'f';
    if (::write(mReport, &heard, 1) != 1) ::_exit(2);
    mCompleted->set_value();
  }

 private:
  int mReport;
  std::shared_ptr<std::promise<void>> mCompleted;
};

// Writes the new copy's parts as its download does, ends the download, and
// once the host has heard of it either waits to be killed or shuts down;
// never returns.
[[noreturn]] void completeInChild(const fs::path& primary, int report, bool shutDown) {
  {
    EnginePools pools;
    NetworkStatus::initialize();
    auto network = std::make_shared<test::SettableNetworkProvider>();
    NetworkStatus::setProvider(network);
    DownloadStorage::initialize(storageConfig(primary));
    if (!storeParts(partsOf(kNew), kNew)) ::_exit(4);

    DownloadCoordinatorConfig host;
    host.primaryDownloadStoragePath = primary.string();
    host.downloadStoragePath = (primary.parent_path() / "owned").string();
    host.concurrentDownloadLimit = 1;
    host.maximumStorageSizeMB = 1 << 20;
    auto completed = std::make_shared<std::promise<void>>();
    std::future<void> heard = completed->get_future();
    auto engine = DownloadCoordinatorEngine::create(
        std::make_shared<ReportingListener>(report, completed), host,
        [](const DownloadStorageConfig&, const std::function<void()>& ready) { ready(); },
        systemClock(), test::silentDownloadServices());
    engine->downloadTracks({DownloadRequest{kTrack, 0, DownloadReason::UserInitiated}});
    test::drain(Dispatcher::kDownloadThread);
    test::drain(Dispatcher::kIOThread);
    test::drain(Dispatcher::kMainThread);
    Dispatcher::post(Dispatcher::kDownloadThread, [engine] {
      DownloadItem item = engine->ledger().runningCopy(URI(kTrack));
      if (item.mTrackUri.toString().empty()) ::_exit(5);
      item.mQuality = static_cast<int32_t>(kNew);
      engine->ledger().replaceRunning(item);
      engine->removal().noteReplacedQuality(kTrack, kReplaced);
      engine->outcomes().onTransferFinished(URI(kTrack), StorageIdentifier("key"), Error::kNoError);
    });
    if (heard.wait_for(std::chrono::milliseconds(kWatchdogMs)) != std::future_status::ready)
      ::_exit(3);
    if (!shutDown) {
      // The parent kills the process now.
      ::sleep(kWatchdogMs / 1000);
      ::_exit(3);
    }
    // A host that stops as soon as it has heard: the engine, then storage.
    engine.reset();
    test::drain(Dispatcher::kDownloadThread);
    test::drain(Dispatcher::kIOThread);
    DownloadStorage::shutdown();
    NetworkStatus::shutdown();
  }
  const char finished = 'd';
  if (::write(report, &finished, 1) != 1) ::_exit(2);
  ::_exit(0);
}

class QualityChangeKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code error;
    const fs::path base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "plenkor-quality-kill-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mTemp = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!mTemp.empty()) fs::remove_all(mTemp, ignored);
  }

  // The track stored whole at the replaced quality, as an earlier run left it.
  void seed(const fs::path& primary) {
    EnginePools pools;
    fs::create_directories(primary.parent_path() / "owned");
    DownloadStorage::initialize(storageConfig(primary));
    const TrackURI uri(kTrack);
    ASSERT_TRUE(storeThrough([&](const DownloadStorage::Callback& callback) {
      DownloadStorage::setManifest(ManifestIdentifier(uri), 0, "<MPD/>", callback);
    }));
    ASSERT_TRUE(storeParts(partsOf(kReplaced), kReplaced));
    ASSERT_TRUE(storeThrough([&](const DownloadStorage::Callback& callback) {
      DownloadStorage::setCompletedTracks(CompletedIdentifier(uri, kReplaced), 0, callback);
    }));
    DownloadStorage::shutdown();
  }

  // Runs one child; kills it on its downloadCompleted unless it shuts down.
  void runChild(const fs::path& primary, bool shutDown) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      completeInChild(primary, report[1], shutDown);
    }
    ::close(report[1]);
    const char heard = test::awaitReport(report[0], kWatchdogMs);
    EXPECT_EQ(heard, 'c') << "the child did not complete the download";
    bool killed = false;
    if (!shutDown || heard != 'c') {
      ::kill(child, SIGKILL);
      killed = true;
    } else {
      EXPECT_EQ(test::awaitReport(report[0], kWatchdogMs), 'd') << "the child did not shut down";
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
    if (!killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
  }

  // What the next start finds.
  void expectOneWholeCopy(const fs::path& primary) {
    EnginePools pools;
    auto manager = std::make_shared<DownloadStoreManager>(primary, fs::path(),
                                                          std::vector<fs::path>{}, kPageSize);
    const auto store = manager->findStoreByPath(primary);
    ASSERT_TRUE(store);
    std::string page;
    ASSERT_EQ(store->getKeysPage(page, "", 0, -1), Error::kNoError);
    std::vector<std::string> keys;
    for (const std::string& key : LocalStorage::getKeys(page)) {
      if (key != LocalStorage::kVersionKey) keys.push_back(key);
    }
    std::vector<std::string> expected{"Q77.mpd",
                                      CompletedIdentifier(TrackURI(kTrack), kNew).getKey()};
    for (const auto& [key, bytes] : partsOf(kNew)) expected.push_back(key);
    EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray(expected));
    EXPECT_EQ(manager->getTrackQuality(TrackURI(kTrack)), static_cast<int32_t>(kNew));
    // Every part reads back as it was written, as offline playback reads it.
    for (const auto& [key, bytes] : partsOf(kNew)) {
      auto answered = std::make_shared<std::promise<std::pair<std::string, Error>>>();
      std::future<std::pair<std::string, Error>> answer = answered->get_future();
      store->getAsync(key, [answered](const std::string& value, const Error& error) {
        answered->set_value({value, error});
      });
      ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kWatchdogMs)), std::future_status::ready);
      const auto [value, error] = answer.get();
      EXPECT_EQ(error, Error::kNoError) << key;
      EXPECT_TRUE(value == bytes) << key << " differs";
    }
    // Nothing of the replaced copy is left on disk.
    for (const auto& entry : fs::recursive_directory_iterator(primary)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".HD44."), std::string::npos) << "left behind: " << entry.path();
    }
  }

  fs::path mTemp;
};

TEST_F(QualityChangeKillTest, KilledOrStoppedRightAfterDownloadCompletedLeavesOneWholeCopy) {
  if (test::kThreadSanitizer) GTEST_SKIP() << test::kForkUnderThreadSanitizer;
  for (int round = 0; round < kRounds; ++round) {
    const bool shutDown = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (shutDown ? ", shut down" : ", killed"));
    // A folder per round: the first open of a folder in a process is the
    // one that tidies it.
    const fs::path primary = mTemp / ("round" + std::to_string(round)) / "primary";
    seed(primary);
    ASSERT_FALSE(HasFatalFailure());
    runChild(primary, shutDown);
    ASSERT_FALSE(HasFatalFailure());
    expectOneWholeCopy(primary);
    if (HasFailure()) break;
  }
}

}  // namespace quality_change_kill
}  // namespace
}  // namespace plenkor
