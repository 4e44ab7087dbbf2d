// A merge of a former download location into the primary one, killed at
// random moments in a separate process: every track stays whole in at least
// one store, no store reports a track it does not hold whole, and once the
// next merge has run nothing is left that no track owns.
#include "storage/DownloadStoreManager.h"

#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/TrackURI.h"
#include "storage/LocalStorage.h"
#include "support/DispatcherFixture.h"
#include "support/ForkedChild.h"
#include "support/Sanitizers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

namespace fs = std::filesystem;

constexpr int kTracks = 12;
constexpr int kFragments = 8;
constexpr size_t kFragmentBytes = 256;
constexpr int kKillRounds = 20;
constexpr int32_t kPageSize = 49620;
// Only a broken merge gets near it, however busy the machine.
constexpr int kWatchdogMs = static_cast<int>(test::kPoolTimeout.count() * 1000);

// The IO pool and the broker the stores need; a forked child starts its own,
// so the parent holds them only while it looks at the stores.
class RunningPools : public test::ProcessPools {
 public:
  RunningPools() : ProcessPools({Dispatcher::kIOThread}) {}
};

std::string trackId(int track) { return "K" + std::to_string(100 + track); }

// Every entry of the former location: per track a manifest, an init segment
// and fragments kept as files, a substitute id and its completed entry.
std::map<std::string, std::string> seededEntries() {
  std::mt19937 random(67);
  auto bytes = [&random](size_t size) {
    std::string made(size, '\0');
    for (char& byte : made) byte = static_cast<char>(random());
    return made;
  };
  std::map<std::string, std::string> entries;
  for (int track = 0; track < kTracks; ++track) {
    const std::string id = trackId(track);
    entries[id + ".mpd"] = "<MPD id=\"" + id + "\"/>";
    entries[id + ".High.initSegment"] = bytes(200);
    for (int n = 0; n < kFragments; ++n)
      entries[id + ".High." + std::to_string(n)] = bytes(kFragmentBytes);
    entries["substitute." + id] = "S-" + id;
    entries["completed." + id + ".High"] = "";
  }
  return entries;
}

// Runs the merge, tells the pipe when it starts and when it has ended; never
// returns.
[[noreturn]] void mergeInChild(const fs::path& primary, const fs::path& former, int report) {
  RunningPools pools;
  auto manager = std::make_shared<DownloadStoreManager>(primary, fs::path(),
                                                        std::vector<fs::path>{former}, kPageSize);
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  const char started = 's';
  if (::write(report, &started, 1) != 1) ::_exit(2);
  // One report per merged track: the parent times its kill from them.
  manager->merge(
      former,
      [report](const fs::path&, float) {
        const char merged = 'p';
        if (::write(report, &merged, 1) != 1) ::_exit(2);
      },
      [ended](const fs::path&, const Error&) { ended->set_value(); });
  if (done.wait_for(std::chrono::milliseconds(kWatchdogMs)) != std::future_status::ready)
    ::_exit(3);
  const char finished = 'd';
  if (::write(report, &finished, 1) != 1) ::_exit(2);
  ::_exit(0);
}

using test::awaitReport;

// A folder for the rounds, on a memory file system where there is one: the
// stores fsync every segment file, which costs nothing there, and a killed
// process (not a halted machine) leaves the page cache as it was anyway.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code error;
    const fs::path base =
        fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "plenkor-merge-kill-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) mPath = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!mPath.empty()) fs::remove_all(mPath, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  fs::path operator/(const std::string& name) const { return mPath / name; }
  bool made() const { return !mPath.empty(); }

 private:
  fs::path mPath;
};

class DownloadMergeKillTest : public ::testing::Test {
 protected:
  fs::path primary() const { return mTemp / "primary"; }
  fs::path former() const { return mTemp / "former"; }
  fs::path pristine() const { return mTemp / "pristine"; }

  // The former location as a finished download left it, kept aside closed.
  void seedPristine() {
    RunningPools pools;
    for (int bucket = 0; bucket < 256; ++bucket) {
      char name[3];
      std::snprintf(name, sizeof(name), "%02x", bucket);
      fs::create_directories(pristine() / name);
    }
    auto store = std::make_shared<LocalStorage>(pristine());
    ASSERT_EQ(store->open(), Error::kNoError);
    for (const auto& [key, value] : mSeed) {
      Error written = Error::kUnknown;
      ASSERT_TRUE(test::runOn(Dispatcher::kIOThread, [&] {
        store->set(key, value,
                   [&written](const std::string&, const Error& error) { written = error; });
      }));
      ASSERT_EQ(written, Error::kNoError) << key;
    }
    store->close();
  }

  void resetStores() {
    fs::remove_all(primary());
    fs::remove_all(former());
    fs::create_directories(primary());
    fs::copy(pristine(), former(), fs::copy_options::recursive);
  }

  // When a round's child is killed: once that many tracks are merged, and
  // that long after.
  struct Kill {
    int tracksMerged;
    std::chrono::microseconds after;
  };

  // Forks a child that merges and kills it at the moment given (none: it
  // runs to its end). Answers how long the merge ran when it ended.
  std::chrono::microseconds runMergeChild(std::optional<Kill> kill, bool& killed) {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    EXPECT_GE(child, 0);
    if (child == 0) {
      ::close(report[0]);
      mergeInChild(primary(), former(), report[1]);
    }
    ::close(report[1]);
    std::chrono::microseconds ran{0};
    killed = false;
    if (awaitReport(report[0], kWatchdogMs) != 's') {
      ADD_FAILURE() << "the merging child never started";
    } else {
      const auto started = std::chrono::steady_clock::now();
      char outcome = 'p';
      for (int merged = 0; outcome == 'p' && (!kill || merged < kill->tracksMerged); ++merged) {
        outcome = awaitReport(report[0], kWatchdogMs);
      }
      if (kill && outcome == 'p') {
        std::this_thread::sleep_for(kill->after);
        // Whatever the child reported meanwhile: has it ended?
        while ((outcome = awaitReport(report[0], 0)) == 'p') {
        }
      } else if (!kill) {
        while (outcome == 'p') outcome = awaitReport(report[0], kWatchdogMs);
      }
      ran = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  started);
      if (outcome != 'd') {
        if (!kill) ADD_FAILURE() << "the merge never ended";
        ::kill(child, SIGKILL);
        killed = true;
      }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
    if (!killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }
    return ran;
  }

  // Every key of the store with its value, read on the IO thread.
  static std::map<std::string, std::string> contents(LocalStorage& store) {
    std::map<std::string, std::string> values;
    std::string page;
    store.getKeysPage(page, "", 0, -1);
    for (const std::string& key : LocalStorage::getKeys(page)) {
      if (key == LocalStorage::kVersionKey) continue;
      EXPECT_TRUE(test::runOn(Dispatcher::kIOThread, [&] {
        store.readValue(key, [&](const std::string& value, const Error&) { values[key] = value; });
      }));
    }
    return values;
  }

  // A track is reported available by a store that holds its completed
  // entry; such a store must hold every entry of the track as seeded.
  void expectNoTrackLostOrHalfStored(DownloadStoreManager& manager) {
    std::map<std::string, int> holders;
    for (const fs::path& folder : {primary(), former()}) {
      const auto store = manager.findStoreByPath(folder);
      ASSERT_TRUE(store) << folder;
      const std::map<std::string, std::string> held = contents(*store);
      for (int track = 0; track < kTracks; ++track) {
        const std::string id = trackId(track);
        if (held.count("completed." + id + ".High") == 0) continue;
        ++holders[id];
        for (const auto& [key, value] : mSeed) {
          if (key.rfind(id + ".", 0) != 0) continue;
          const auto found = held.find(key);
          EXPECT_TRUE(found != held.end() && found->second == value)
              << folder.filename() << " reports " << id << " without a whole " << key;
        }
      }
    }
    for (int track = 0; track < kTracks; ++track) {
      EXPECT_EQ(holders.count(trackId(track)), 1u) << trackId(track) << " is in no store";
    }
  }

  // Bytes nothing owns: an entry of a track whose completed entry is not in
  // that store, a segment file without its entry, an unfinished write.
  uint64_t orphanedBytes(DownloadStoreManager& manager) {
    uint64_t orphaned = 0;
    for (const fs::path& folder : {primary(), former()}) {
      const auto store = manager.findStoreByPath(folder);
      if (!store) {
        ADD_FAILURE() << "no store at " << folder;
        continue;
      }
      const std::map<std::string, std::string> held = contents(*store);
      for (const auto& [key, value] : held) {
        const std::string id = key.substr(0, key.find('.'));
        if (id == "completed" || id == "substitute") continue;
        if (held.count("completed." + id + ".High") == 0) {
          ADD_FAILURE() << folder.filename() << " holds " << key << " of no stored track";
          orphaned += value.size();
        }
      }
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().parent_path() == folder) continue;
        if (held.count(entry.path().filename().string()) != 0) continue;
        ADD_FAILURE() << "file without an entry: " << entry.path();
        orphaned += entry.file_size();
      }
    }
    return orphaned;
  }

  ScratchDir mTemp;
  const std::map<std::string, std::string> mSeed = seededEntries();
};

TEST_F(DownloadMergeKillTest, AKilledMergeLosesNoTrackAndTheNextMergeLeavesNothingBehind) {
  if (test::kThreadSanitizer) GTEST_SKIP() << test::kForkUnderThreadSanitizer;
  ASSERT_TRUE(mTemp.made());
  seedPristine();
  ASSERT_FALSE(HasFatalFailure());

  // One whole merge first: how long the kills have to fall into.
  resetStores();
  bool killed = false;
  const std::chrono::microseconds whole = runMergeChild(std::nullopt, killed);
  ASSERT_FALSE(killed);
  ASSERT_FALSE(HasFailure());

  // The kill falls into a random track's merge, at a random point of it.
  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> tracks(0, kTracks - 1);
  std::uniform_int_distribution<int64_t> moment(0,
                                                std::max<int64_t>(whole.count() / kTracks, 1000));
  int interrupted = 0;
  for (int round = 0; round < kKillRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    resetStores();
    runMergeChild(Kill{tracks(random), std::chrono::microseconds(moment(random))}, killed);
    interrupted += killed ? 1 : 0;

    RunningPools pools;
    auto manager = std::make_shared<DownloadStoreManager>(
        primary(), fs::path(), std::vector<fs::path>{former()}, kPageSize);
    {
      SCOPED_TRACE("the next open");
      expectNoTrackLostOrHalfStored(*manager);
    }
    // The next merge moves what is left, duplicates included.
    auto ended = std::make_shared<std::promise<Error>>();
    std::future<Error> outcome = ended->get_future();
    manager->merge(
        former(), [](const fs::path&, float) {},
        [ended](const fs::path&, const Error& error) { ended->set_value(error); });
    ASSERT_EQ(outcome.wait_for(std::chrono::milliseconds(kWatchdogMs)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), Error::kNoError);
    test::drain(Dispatcher::kIOThread);
    {
      SCOPED_TRACE("after the next merge");
      for (int track = 0; track < kTracks; ++track) {
        DownloadStoreManager::StorePtr store;
        EXPECT_TRUE(
            manager->findStoreWithCompletedTrack(TrackURI("zeln://" + trackId(track)), store, 3));
        EXPECT_TRUE(store && store->getPath() == primary())
            << trackId(track) << " is not in the primary store";
      }
      expectNoTrackLostOrHalfStored(*manager);
      // What the open cleared (files whose entry never came or had gone)
      // and what the merge left: nothing.
      EXPECT_EQ(orphanedBytes(*manager), 0u);
    }
    manager.reset();
    if (HasFailure()) break;
  }
  // Most kills fall inside the merge.
  EXPECT_GE(interrupted, kKillRounds / 2);
}

}  // namespace
}  // namespace plenkor
