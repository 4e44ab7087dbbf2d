// The download store manager's merges on real stores in temporary folders:
// a former location moved into the primary store track by track, the one
// track moved out of the quickplay store, and how each ends.
#include "storage/DownloadStoreManager.h"
#include "storage/LocalStorageSegments.h"
#include "support/DamagedFile.h"
#include "support/DispatcherFixture.h"

#include <plenkor/PlayerAudioQuality.h>

#include "support/DownloadStoreTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestVolume.h"

#include <plenkor/PlayerAudioQuality.h>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::IsEmpty;
using ::testing::Pointwise;

constexpr int32_t kMergeTestPageSize = 49620;

// What one merge reported: its progress values and its completions, with
// whether the manager's merge state could be read from another thread while
// each report ran (it cannot while a lock of the manager is held).
class MergeReport {
 public:
  DownloadStoreManager::MergeProgressCallback progress() {
    return [this](const fs::path& path, float value) {
      std::lock_guard<std::mutex> lock(mMutex);
      mPaths.push_back(path);
      mProgress.push_back(value);
    };
  }
  DownloadStoreManager::MergeCompleteCallback complete(
      std::shared_ptr<DownloadStoreManager> manager = nullptr) {
    return [this, manager](const fs::path& path, const Error& error) {
      bool lockFree = true;
      if (manager) {
        auto asked = std::async(std::launch::async, [manager] { manager->isMergeInProgress(); });
        lockFree = asked.wait_for(test::kPoolTimeout) == std::future_status::ready;
      }
      std::lock_guard<std::mutex> lock(mMutex);
      mPaths.push_back(path);
      mCompletions.push_back(error.getCode());
      mLockFree = mLockFree && lockFree;
      mChanged.notify_all();
    };
  }
  bool waitForCompletion() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, test::kPoolTimeout, [&] { return !mCompletions.empty(); });
  }
  std::vector<float> progressValues() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mProgress;
  }
  std::vector<Error::Code> completions() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCompletions;
  }
  std::vector<fs::path> paths() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPaths;
  }
  bool lockFreeAtCompletion() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLockFree;
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<float> mProgress;
  std::vector<Error::Code> mCompletions;
  std::vector<fs::path> mPaths;
  bool mLockFree = true;
};

std::string mergeTestBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// A media fragment's shape, `size` bytes: a "moof" box of 24 bytes, then an
// "mdat" box holding the rest, its contents random.
std::string mergeTestFragment(size_t size, unsigned seed) {
  std::string bytes = mergeTestBytes(size, seed);
  const auto box = [&bytes](size_t at, uint32_t length, const char* type) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(length >> (24 - 8 * i));
    bytes.replace(at + 4, 4, type);
  };
  box(0, 24, "moof");
  box(24, static_cast<uint32_t>(size - 24), "mdat");
  return bytes;
}

// A roomy volume whose free space runs out for the store at one folder while
// a fill is under way: that store's writes from the given one on (counted
// from the fill's start) find no room; every other question hears room.
class FillingVolume final : public VolumeSpace {
 public:
  void fillAt(const fs::path& folder, int writesThatFit) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFull = folder.lexically_normal();
    mWritesThatFit = writesThatFit;
    mWrites = 0;
  }
  void stopFilling() {
    std::lock_guard<std::mutex> lock(mMutex);
    mFull.clear();
  }

 protected:
  fs::space_info measure(const fs::path& path, std::error_code& error) const override {
    error.clear();
    const uint64_t roomy = test::kTestVolumeCapacity / 2;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mFull.empty() && path.lexically_normal() == mFull && mWrites++ >= mWritesThatFit)
      return test::volumeFigures(test::kTestVolumeCapacity, 0, 0);
    return test::volumeFigures(test::kTestVolumeCapacity, roomy, roomy);
  }

 private:
  mutable std::mutex mMutex;
  fs::path mFull;
  int mWritesThatFit = 0;
  mutable int mWrites = 0;
};

// The fill of the volume at the folder, for its scope.
class PrimaryFillsUp {
 public:
  PrimaryFillsUp(FillingVolume& volume, const fs::path& folder, int writesThatFit)
      : mVolume(volume) {
    mVolume.fillAt(folder, writesThatFit);
  }
  ~PrimaryFillsUp() { mVolume.stopFilling(); }
  PrimaryFillsUp(const PrimaryFillsUp&) = delete;
  PrimaryFillsUp& operator=(const PrimaryFillsUp&) = delete;

 private:
  FillingVolume& mVolume;
};

class DownloadStoreMergeTest : public test::DownloadStoreFixture {
 protected:
  void TearDown() override {
    mManager.reset();
    test::DownloadStoreFixture::TearDown();
  }

  fs::path primaryPath() const { return mTemp / "primary"; }
  fs::path quickplayPath() const { return mTemp / "quickplay"; }
  fs::path formerPath() const { return mTemp / "former"; }

  // The entries of a downloaded track at each quality, as a finished
  // download leaves them: manifest, init segment, `fragments` segments (kept
  // as files), substitute id and one completed entry per quality.
  void addTrack(const std::string& id, const std::vector<std::string>& qualities,
                int fragments = 3) {
    mSeed[id + ".mpd"] = "<MPD id=\"" + id + "\"/>";
    mSeed["substitute." + id] = "S-" + id;
    for (const std::string& quality : qualities) {
      mSeed[id + "." + quality + ".initSegment"] = mergeTestBytes(300, ++mBytesSeed);
      for (int n = 0; n < fragments; ++n) {
        mSeed[id + "." + quality + "." + std::to_string(n)] = mergeTestFragment(5000, ++mBytesSeed);
      }
      mSeed["completed." + id + "." + quality] = "";
    }
  }
  // Writes the seeded entries into a closed store at `folder`, which gets the
  // segment folders a former primary location has.
  void writeSeed(const fs::path& folder) {
    for (const std::string& name : segmentFolderNames()) fs::create_directories(folder / name);
    seedStore(folder, std::vector<std::pair<std::string, std::string>>(mSeed.begin(), mSeed.end()));
  }
  // Takes the seals from the fragments of a closed store, as a store
  // written before seals existed holds them: their entries empty.
  void unsealFragments(const fs::path& folder) {
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(rocksdb::Options(), folder.string(), &raw).ok());
    std::unique_ptr<rocksdb::DB> database(raw);
    for (const auto& [key, value] : mSeed) {
      if (LocalStorageSegments::isSegmentKey(key)) {
        ASSERT_TRUE(database->Put(rocksdb::WriteOptions(), key, "").ok());
      }
    }
  }
  void build(const fs::path& primary, const std::vector<fs::path>& additional,
             int32_t pageSize = kMergeTestPageSize, const fs::path& quickplay = fs::path()) {
    if (!quickplay.empty()) fs::create_directories(quickplay);
    mManager =
        std::make_shared<DownloadStoreManager>(primary, quickplay, additional, pageSize, mVolume);
  }

  // Every key of a store with its value, read on the IO thread.
  std::map<std::string, std::string> contents(const fs::path& folder) {
    const auto store = mManager->findStoreByPath(folder);
    EXPECT_TRUE(store) << folder;
    std::map<std::string, std::string> values;
    if (!store) return values;
    for (const std::string& key : LocalStorage::getKeys(keysPage(*store, "", 0, -1))) {
      if (key == LocalStorage::kVersionKey) continue;
      values[key] = read(*store, key).first;
    }
    return values;
  }
  // The seeded entries without the completed and substitute ones.
  std::map<std::string, std::string> seededData(const std::string& id) const {
    std::map<std::string, std::string> data;
    for (const auto& [key, value] : mSeed) {
      if (key.rfind(id + ".", 0) == 0) data[key] = value;
    }
    return data;
  }
  // A table row's own primary folder and former location, and no seed yet.
  std::pair<fs::path, fs::path> startRow(int row) {
    mSeed.clear();
    return {mTemp / ("primary" + std::to_string(row)), mTemp / ("former" + std::to_string(row))};
  }
  // Lets the IO pool finish whatever the merge still had queued.
  void settleMerge() {
    for (int round = 0; round < 5; ++round) settle();
  }

  std::map<std::string, std::string> mSeed;
  unsigned mBytesSeed = 0;
  // What the stores measure their free space on; it outlives them.
  FillingVolume mVolume;
  std::shared_ptr<DownloadStoreManager> mManager;
};

// ---------------------------------------------------------------------------
// Location merges

TEST_F(DownloadStoreMergeTest, LocationTracksMoveOnceEachWithProgressAndOneCompletion) {
  // T2 is held at two qualities; T10's id begins with T1's.
  addTrack("T1", {"High"});
  addTrack("T10", {"High"});
  addTrack("T2", {"High", "Low"});
  addTrack("T3", {"HD44"});
  writeSeed(formerPath());
  build(primaryPath(), {formerPath()});
  EXPECT_FALSE(mManager->isMergeInProgress());

  MergeReport report;
  LogCapture log;
  mManager->merge(formerPath(), report.progress(), report.complete(mManager));
  ASSERT_TRUE(report.waitForCompletion());
  settleMerge();

  // Four tracks, the one at two qualities counted once.
  EXPECT_THAT(report.progressValues(),
              Pointwise(FloatNear(1e-6f), std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
  EXPECT_THAT(report.completions(), ElementsAre(Error::kNoError));
  for (const fs::path& path : report.paths()) EXPECT_EQ(path.native(), formerPath().native());
  EXPECT_TRUE(report.lockFreeAtCompletion()) << "the completion ran under the merge lock";
  EXPECT_FALSE(mManager->isMergeInProgress());
  EXPECT_EQ(log.containing("Removing the track T2 from the old database").size(), 1u);

  // Every entry but the substitute ids is now in the primary store, byte
  // for byte, with a completed entry per stored quality.
  const auto primary = contents(primaryPath());
  for (const auto& [key, value] : mSeed) {
    if (key.rfind("substitute.", 0) == 0) {
      EXPECT_EQ(primary.count(key), 0u) << key;
      continue;
    }
    const auto found = primary.find(key);
    ASSERT_NE(found, primary.end()) << key << " was not merged";
    EXPECT_TRUE(found->second == value) << key << " differs";
  }
  for (const auto& [uri, quality] : std::vector<std::pair<std::string, PlayerAudioQuality>>{
           {"zeln://T1", PlayerAudioQuality::High},
           {"zeln://T10", PlayerAudioQuality::High},
           {"zeln://T2", PlayerAudioQuality::High},
           {"zeln://T2", PlayerAudioQuality::Low},
           {"zeln://T3", PlayerAudioQuality::HD44}}) {
    DownloadStoreManager::StorePtr store;
    ASSERT_TRUE(
        mManager->findStoreWithCompletedTrack(TrackURI(uri), store, static_cast<int32_t>(quality)))
        << uri;
    EXPECT_EQ(store->getPath(), primaryPath()) << uri;
  }
  // The former location keeps only the substitute ids, and no segment file.
  std::vector<std::string> left;
  for (const auto& entry : contents(formerPath())) left.push_back(entry.first);
  EXPECT_THAT(left,
              ElementsAre("substitute.T1", "substitute.T10", "substitute.T2", "substitute.T3"));
  for (const auto& file : fs::recursive_directory_iterator(formerPath())) {
    EXPECT_FALSE(file.is_regular_file() && file.path().parent_path() != formerPath())
        << file.path();
  }
}

TEST_F(DownloadStoreMergeTest, ChecksAnswerAtOnceAndLeaveTheMergeStateIdle) {
  struct Case {
    const char* name;
    fs::path primary;
    fs::path location;
    Error::Code code;
    const char* logLine;
  };
  addTrack("T1", {"High"});
  writeSeed(formerPath());
  fs::create_directories(mTemp / "empty");
  const Case cases[] = {
      {"no store there", primaryPath(), mTemp / "nowhere", Error::kContentNotFound,
       "No database exists at the specified path "},
      {"the primary store itself", primaryPath(), primaryPath(), Error::kNoError,
       "The file path specified is already the location of the primary location storage. No merge "
       "is needed"},
      {"no primary store", fs::path(), formerPath(), Error::kFileOpenFailed,
       "No database exists at what was given as the primary location"},
      {"no completed track", primaryPath(), mTemp / "empty", Error::kNoError,
       "There were no completed tracks in "},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    build(each.primary, {formerPath(), mTemp / "empty"});
    LogCapture log;
    MergeReport report;
    mManager->merge(each.location, report.progress(), report.complete());
    // Answered on the calling thread, before merge returned.
    EXPECT_THAT(report.completions(), ElementsAre(each.code));
    EXPECT_THAT(report.progressValues(), IsEmpty());
    ASSERT_FALSE(report.paths().empty());
    EXPECT_EQ(report.paths()[0].native(), each.location.native());
    EXPECT_EQ(log.containing(each.logLine).size(), 1u);
    EXPECT_FALSE(mManager->isMergeInProgress());
    settleMerge();
    mManager.reset();
  }
  // Nothing moved out of the former location.
  build(primaryPath(), {formerPath()});
  EXPECT_EQ(contents(formerPath()).size(), mSeed.size());
}

TEST_F(DownloadStoreMergeTest, ASecondMergeIsRefusedWhileTheFirstGoesOnUndisturbed) {
  addTrack("T1", {"High"});
  addTrack("T2", {"High"});
  writeSeed(formerPath());
  build(primaryPath(), {formerPath()});

  test::Gate gate;
  Dispatcher::post(Dispatcher::kIOThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  MergeReport first;
  MergeReport second;
  mManager->merge(formerPath(), first.progress(), first.complete());
  EXPECT_TRUE(mManager->isMergeInProgress());
  mManager->merge(formerPath(), second.progress(), second.complete());
  EXPECT_THAT(second.completions(), ElementsAre(Error::kDownloadInProgress));
  EXPECT_TRUE(mManager->isMergeInProgress());
  gate.open();

  ASSERT_TRUE(first.waitForCompletion());
  settleMerge();
  EXPECT_THAT(first.progressValues(), Pointwise(FloatNear(1e-6f), std::vector<float>{0.5f, 1.0f}));
  EXPECT_THAT(first.completions(), ElementsAre(Error::kNoError));
  EXPECT_THAT(second.completions(), ElementsAre(Error::kDownloadInProgress));
  EXPECT_FALSE(mManager->isMergeInProgress());
}

// A track whose stored copy cannot be read whole stays where it was, whole
// as it was found, and none of it is left in the primary store; the tracks
// before and after it move, progress reaches 1 and the one completion
// carries the read's error. Once the damage is mended, merging again moves
// the rest.
TEST_F(DownloadStoreMergeTest, ADamagedTrackStaysWhereItWasWhileTheOthersMove) {
  using test::Damage;
  struct Case {
    const char* name;
    // Applied to fragment 1 and, when given, to fragment 3 as well.
    Damage first;
    std::optional<Damage> second;
    // The primary store already holds the damaged track whole.
    bool alreadyInPrimary;
    Error::Code answer;
    // Every fragment of the location is stored as before seals existed,
    // the whole tracks' too: those still move.
    bool unsealed = false;
  };
  const Case cases[] = {
      {"two fragment files gone", Damage::kRemoved, Damage::kRemoved, false,
       Error::kContentNotFound},
      {"emptied", Damage::kEmptied, std::nullopt, false, Error::kFileReadFailed},
      {"one cut, one bit-flipped", Damage::kCut, Damage::kFlipped, false, Error::kFileReadFailed},
      {"bit-flipped, primary holds it whole", Damage::kFlipped, std::nullopt, true,
       Error::kFileReadFailed},
      {"no seals, cut", Damage::kCut, std::nullopt, false, Error::kFileReadFailed, true},
      {"no seals, emptied, one file gone", Damage::kEmptied, Damage::kRemoved, false,
       Error::kFileReadFailed, true},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [primaryFolder, location] = startRow(row++);
    addTrack("T2", {"High"}, 4);
    const auto damagedTrack = mSeed;
    if (c.alreadyInPrimary) writeSeed(primaryFolder);
    addTrack("T1", {"High"});
    addTrack("T3", {"High"});
    writeSeed(location);
    if (c.unsealed) unsealFragments(location);
    build(primaryFolder, {location});
    const auto former = mManager->findStoreByPath(location);
    ASSERT_TRUE(former);
    const auto damage = [&](const std::string& key, Damage how) {
      ASSERT_TRUE(test::damageFile(former->segmentFilePath(key), how));
    };
    damage("T2.High.1", c.first);
    if (c.second) damage("T2.High.3", *c.second);
    const auto onDisk = [&](const std::string& key) {
      const fs::path file = former->segmentFilePath(key);
      return fs::exists(file) ? std::optional<std::string>(test::readBytes(file)) : std::nullopt;
    };
    const auto damagedFirst = onDisk("T2.High.1");

    MergeReport report;
    LogCapture log;
    mManager->merge(location, report.progress(), report.complete(mManager));
    ASSERT_TRUE(report.waitForCompletion());
    settleMerge();

    EXPECT_THAT(report.completions(), ElementsAre(c.answer));
    EXPECT_THAT(report.progressValues(),
                Pointwise(FloatNear(1e-6f), std::vector<float>{1.0f / 3, 2.0f / 3, 1.0f}));
    EXPECT_TRUE(report.lockFreeAtCompletion());
    EXPECT_FALSE(mManager->isMergeInProgress());
    EXPECT_EQ(log.containing("The track T2 stays in ").size(), 1u);

    // The whole tracks moved byte for byte.
    const auto primary = contents(primaryFolder);
    for (const char* id : {"T1", "T3"}) {
      for (const auto& [key, value] : seededData(id)) {
        const auto found = primary.find(key);
        ASSERT_NE(found, primary.end()) << key;
        EXPECT_TRUE(found->second == value) << key;
      }
      EXPECT_EQ(primary.count(std::string("completed.") + id + ".High"), 1u) << id;
    }
    // The damaged one is in the primary store only as it was before.
    for (const auto& [key, value] : seededData("T2")) {
      const auto found = primary.find(key);
      if (!c.alreadyInPrimary) {
        EXPECT_EQ(found, primary.end()) << key << " was half moved";
      } else {
        ASSERT_NE(found, primary.end()) << key;
        EXPECT_TRUE(found->second == damagedTrack.at(key)) << key;
      }
    }
    EXPECT_EQ(primary.count("completed.T2.High"), c.alreadyInPrimary ? 1u : 0u);
    // The former location still holds it with every entry and the damaged
    // file as it was found.
    const auto left = contents(location);
    EXPECT_EQ(left.count("completed.T1.High") + left.count("completed.T3.High"), 0u);
    EXPECT_EQ(left.count("completed.T2.High"), 1u);
    for (const auto& [key, value] : seededData("T2")) EXPECT_EQ(left.count(key), 1u) << key;
    EXPECT_EQ(onDisk("T2.High.0"), mSeed.at("T2.High.0"));
    EXPECT_EQ(onDisk("T2.High.1"), damagedFirst);

    // Mended, it moves on the next merge.
    test::writeBytes(former->segmentFilePath("T2.High.1"), mSeed.at("T2.High.1"));
    test::writeBytes(former->segmentFilePath("T2.High.3"), mSeed.at("T2.High.3"));
    MergeReport again;
    mManager->merge(location, again.progress(), again.complete());
    ASSERT_TRUE(again.waitForCompletion());
    settleMerge();
    EXPECT_THAT(again.progressValues(), Pointwise(FloatNear(1e-6f), std::vector<float>{1.0f}));
    EXPECT_THAT(again.completions(), ElementsAre(Error::kNoError));
    const auto merged = contents(primaryFolder);
    for (const auto& [key, value] : seededData("T2")) {
      const auto found = merged.find(key);
      ASSERT_NE(found, merged.end()) << key;
      EXPECT_TRUE(found->second == value) << key;
    }
    EXPECT_EQ(merged.count("completed.T2.High"), 1u);
    mManager.reset();
  }
}

// A primary store that fills up during a merge: the track it refuses stays
// whole where it was and leaves nothing in the primary store (no entry, no
// file), the tracks after it are not tried and stay too, and the one
// completion carries kStorageFull. With room again, merging moves the rest.
TEST_F(DownloadStoreMergeTest, APrimaryThatFillsUpLeavesTheTracksItCannotTakeWhereTheyWere) {
  // T1: three fragments, init segment and manifest (writes 1-5), then its
  // completed entry (6); T2 the same with four fragments (7-12, then 13).
  struct Case {
    const char* name;
    int writesThatFit;
    std::vector<std::string> moved;
  };
  const Case cases[] = {
      {"full inside the second track's fragments", 8, {"T1"}},
      {"full at the second track's completed entry", 12, {"T1"}},
      {"full at the first write", 0, {}},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [primaryFolder, location] = startRow(row++);
    addTrack("T1", {"High"});
    addTrack("T2", {"High"}, 4);
    addTrack("T3", {"High"});
    writeSeed(location);
    build(primaryFolder, {location});

    MergeReport report;
    {
      PrimaryFillsUp filling(mVolume, primaryFolder, c.writesThatFit);
      mManager->merge(location, report.progress(), report.complete(mManager));
      ASSERT_TRUE(report.waitForCompletion());
      settleMerge();
    }
    EXPECT_THAT(report.completions(), ElementsAre(Error::kStorageFull));
    std::vector<float> expectedProgress;
    for (size_t n = 1; n <= c.moved.size() + 1; ++n) expectedProgress.push_back(n / 3.0f);
    EXPECT_THAT(report.progressValues(), Pointwise(FloatNear(1e-6f), expectedProgress));
    EXPECT_TRUE(report.lockFreeAtCompletion());
    EXPECT_FALSE(mManager->isMergeInProgress());

    const auto primary = contents(primaryFolder);
    const auto left = contents(location);
    for (const char* id : {"T1", "T2", "T3"}) {
      const bool moved = std::find(c.moved.begin(), c.moved.end(), id) != c.moved.end();
      const std::string completed = std::string("completed.") + id + ".High";
      // Wholly in one store, byte for byte, and not at all in the other.
      const auto& holder = moved ? primary : left;
      const auto& other = moved ? left : primary;
      for (const auto& [key, value] : seededData(id)) {
        const auto found = holder.find(key);
        ASSERT_NE(found, holder.end()) << key;
        EXPECT_TRUE(found->second == value) << key;
        EXPECT_EQ(other.count(key), 0u) << key;
      }
      EXPECT_EQ(holder.count(completed), 1u) << id;
      EXPECT_EQ(other.count(completed), 0u) << id;
    }
    // No file of a track it refused is left in the primary folder.
    for (const auto& entry : fs::recursive_directory_iterator(primaryFolder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.rfind("T2.", 0) == 0 || name.rfind("T3.", 0) == 0) << entry.path();
    }

    MergeReport again;
    mManager->merge(location, again.progress(), again.complete());
    ASSERT_TRUE(again.waitForCompletion());
    settleMerge();
    EXPECT_THAT(again.completions(), ElementsAre(Error::kNoError));
    const auto merged = contents(primaryFolder);
    for (const auto& [key, value] : mSeed) {
      if (key.rfind("substitute.", 0) == 0) continue;
      const auto found = merged.find(key);
      ASSERT_NE(found, merged.end()) << key;
      EXPECT_TRUE(found->second == value) << key;
    }
    mManager.reset();
  }
}

TEST_F(DownloadStoreMergeTest, ATrackWithoutEntriesCountsAsFinished) {
  addTrack("T1", {"High"});
  writeSeed(formerPath());
  build(primaryPath(), {formerPath()});
  // Written once the store is open, after the first open's tidying (which
  // drops a completed entry without its parts): parts gone meanwhile.
  const auto former = mManager->findStoreByPath(formerPath());
  ASSERT_TRUE(former);
  ASSERT_EQ(write(*former, "completed.T5.High", ""), Error::kNoError);
  MergeReport report;
  mManager->merge(formerPath(), report.progress(), report.complete());
  ASSERT_TRUE(report.waitForCompletion());
  settleMerge();
  EXPECT_THAT(report.progressValues(), Pointwise(FloatNear(1e-6f), std::vector<float>{0.5f, 1.0f}));
  EXPECT_THAT(report.completions(), ElementsAre(Error::kNoError));
  EXPECT_FALSE(mManager->isMergeInProgress());
  EXPECT_EQ(contents(primaryPath()).count("completed.T1.High"), 1u);
}

TEST_F(DownloadStoreMergeTest, TracksAndKeysBeyondOnePageAreAllMoved) {
  // A page of 4: five tracks to list, and 12 fragments per track.
  for (const char* id : {"A1", "A2", "A3", "A4", "A5"}) addTrack(id, {"Medium"}, 12);
  writeSeed(formerPath());
  build(primaryPath(), {formerPath()}, 4);
  MergeReport report;
  mManager->merge(formerPath(), report.progress(), report.complete());
  ASSERT_TRUE(report.waitForCompletion());
  settleMerge();
  EXPECT_THAT(report.completions(), ElementsAre(Error::kNoError));
  EXPECT_EQ(report.progressValues().size(), 5u);
  const auto primary = contents(primaryPath());
  for (const auto& [key, value] : mSeed) {
    if (key.rfind("substitute.", 0) == 0) continue;
    const auto found = primary.find(key);
    ASSERT_NE(found, primary.end()) << key;
    EXPECT_TRUE(found->second == value) << key;
  }
  EXPECT_EQ(contents(formerPath()).size(), 5u);
}

// ---------------------------------------------------------------------------
// One-track moves

TEST_F(DownloadStoreMergeTest, AQuickplayMoveAndALocationMergeKeepTheirOwnCounts) {
  addTrack("T1", {"High"});
  addTrack("T2", {"High"});
  writeSeed(formerPath());
  const auto former = mSeed;
  mSeed.clear();
  addTrack("Q1", {"Low"});
  writeSeed(quickplayPath());
  build(primaryPath(), {formerPath()}, kMergeTestPageSize, quickplayPath());

  // Both start before the IO pool runs any of their steps.
  test::Gate gate;
  Dispatcher::post(Dispatcher::kIOThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  MergeReport location;
  MergeReport move;
  mManager->merge(formerPath(), location.progress(), location.complete());
  mManager->mergeSecondaryStore("Q1", static_cast<int32_t>(PlayerAudioQuality::Low),
                                move.progress(), move.complete(), fs::path(), 1);
  gate.open();
  ASSERT_TRUE(location.waitForCompletion());
  ASSERT_TRUE(move.waitForCompletion());
  settleMerge();

  EXPECT_THAT(location.progressValues(),
              Pointwise(FloatNear(1e-6f), std::vector<float>{0.5f, 1.0f}));
  EXPECT_THAT(location.completions(), ElementsAre(Error::kNoError));
  EXPECT_THAT(move.progressValues(), Pointwise(FloatNear(1e-6f), std::vector<float>{1.0f}));
  EXPECT_THAT(move.completions(), ElementsAre(Error::kNoError));
  for (const fs::path& path : move.paths()) EXPECT_EQ(path, quickplayPath());
  EXPECT_FALSE(mManager->isMergeInProgress());

  const auto primary = contents(primaryPath());
  for (const auto& [key, value] : seededData("Q1")) {
    const auto found = primary.find(key);
    ASSERT_NE(found, primary.end()) << key;
    EXPECT_TRUE(found->second == value) << key;
  }
  EXPECT_FALSE(mManager->isInQuickplayStore(TrackURI("zeln://Q1"), 0));
  EXPECT_TRUE(
      mManager->findTrack(TrackURI("zeln://Q1"), static_cast<int32_t>(PlayerAudioQuality::Low)));
  EXPECT_EQ(primary.count("completed.T1.High") + primary.count("completed.T2.High"), 2u);
}

// The move out of the quickplay store takes back what it copied as well.
TEST_F(DownloadStoreMergeTest, AOneTrackMoveOfADamagedTrackLeavesItInTheQuickplayStore) {
  addTrack("Q1", {"Low"}, 4);
  writeSeed(quickplayPath());
  build(primaryPath(), {}, kMergeTestPageSize, quickplayPath());
  const auto quickplay = mManager->findStoreByPath(quickplayPath());
  ASSERT_TRUE(quickplay);
  std::string cut = mSeed.at("Q1.Low.2");
  cut.resize(cut.size() / 2);
  test::writeBytes(quickplay->segmentFilePath("Q1.Low.2"), cut);

  MergeReport move;
  mManager->mergeSecondaryStore("Q1", static_cast<int32_t>(PlayerAudioQuality::Low),
                                move.progress(), move.complete(mManager), fs::path(), 1);
  ASSERT_TRUE(move.waitForCompletion());
  settleMerge();
  EXPECT_THAT(move.completions(), ElementsAre(Error::kFileReadFailed));
  EXPECT_TRUE(move.lockFreeAtCompletion());
  const auto primary = contents(primaryPath());
  for (const auto& [key, value] : seededData("Q1")) EXPECT_EQ(primary.count(key), 0u) << key;
  EXPECT_EQ(primary.count("completed.Q1.Low"), 0u);
  const auto left = contents(quickplayPath());
  for (const auto& [key, value] : mSeed) EXPECT_EQ(left.count(key), 1u) << key;
  EXPECT_TRUE(test::readBytes(quickplay->segmentFilePath("Q1.Low.2")) == cut);
}

TEST_F(DownloadStoreMergeTest, AOneTrackMoveWithoutItsSourceOrIdAnswersAtOnce) {
  build(primaryPath(), {});
  MergeReport noQuickplay;
  mManager->mergeSecondaryStore("Q1", 3, noQuickplay.progress(), noQuickplay.complete(), fs::path(),
                                1);
  EXPECT_THAT(noQuickplay.completions(), ElementsAre(Error::kFileOpenFailed));
  ASSERT_EQ(noQuickplay.paths().size(), 1u);
  EXPECT_TRUE(noQuickplay.paths()[0].empty());

  mManager.reset();
  build(primaryPath(), {}, kMergeTestPageSize, quickplayPath());
  MergeReport noId;
  mManager->mergeSecondaryStore("", 3, noId.progress(), noId.complete(), fs::path(), 1);
  EXPECT_THAT(noId.completions(), ElementsAre(Error::kBadRequest));
  EXPECT_FALSE(mManager->isMergeInProgress());
}

}  // namespace
}  // namespace plenkor
