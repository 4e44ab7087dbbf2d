// What a store takes of its volume, and what it does when the volume is full:
// on a real memory file system of a chosen size (root only) and on the
// folder for temporary files.
#include "storage/LocalStorage.h"

#include "core/Log.h"
#include "storage/DownloadStoreManager.h"
#include "support/LogCapture.h"

#include "support/SmallVolume.h"
#include "support/StorageTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using test::SmallVolume;

constexpr uint64_t kMiB = 1 << 20;
// The engine keeps a few stores open at once: the download stores and one
// under each persisted object.
constexpr int kStores = 5;

class LocalStorageVolumeTest : public test::StorageFixture {
 protected:
  // Opens kStores stores under the folder, each with one small value and one
  // segment value, and keeps them open.
  std::vector<std::shared_ptr<LocalStorage>> openStores(const fs::path& base) {
    std::vector<std::shared_ptr<LocalStorage>> stores;
    for (int n = 0; n < kStores; ++n) {
      const fs::path folder = base / ("store" + std::to_string(n));
      makeSegmentFolders(folder);
      auto store = std::make_shared<LocalStorage>(folder);
      EXPECT_EQ(store->open(), Error::kNoError);
      EXPECT_EQ(write(*store, "value", "small"), Error::kNoError);
      EXPECT_EQ(write(*store, "T1.High.1", std::string(1000, 's')), Error::kNoError);
      stores.push_back(store);
    }
    return stores;
  }

  // Values written and kept through a close, the last of them only in the
  // write-ahead log: the next open has to replay it.
  const std::map<std::string, std::string> mValues{{"completed.T1.High", ""},
                                                   {"T1.High.initSegment", std::string(800, 'i')},
                                                   {"T1.High.1", std::string(20000, '1')},
                                                   {"T1.High.2", std::string(20000, '2')},
                                                   {"T1.mpd", "<MPD/>"}};

  void storeValues(const fs::path& folder) {
    makeSegmentFolders(folder);
    auto store = std::make_shared<LocalStorage>(folder);
    ASSERT_EQ(store->open(), Error::kNoError);
    for (const auto& [key, value] : mValues)
      ASSERT_EQ(write(*store, key, value), Error::kNoError) << key;
    store->close();
  }

  void expectValues(LocalStorage& store) {
    for (const auto& [key, value] : mValues) {
      const auto [read, error] = this->read(store, key);
      EXPECT_EQ(error, Error::kNoError) << key;
      EXPECT_EQ(read, value) << key;
      EXPECT_TRUE(store.contains(key)) << key;
    }
  }
};

TEST_F(LocalStorageVolumeTest, OpenStoresTakeWhatTheirDataTakes) {
  // The volume's own free space, on a volume nothing else writes to.
  SmallVolume volume(200 * kMiB);
  if (volume.mounted()) {
    const uint64_t before = volume.available();
    const auto stores = openStores(volume.path());
    const uint64_t after = volume.available();
    ASSERT_GE(before, after);
    EXPECT_LT((before - after) / kStores, kMiB) << "taken: " << before - after;
  }
  // The temporary folder's volume is shared with whatever else runs: what
  // the volume gave to the stores' files is counted there.
  const auto stores = openStores(mTemp.path());
  EXPECT_LT(test::allocatedBytes(mTemp.path()) / kStores, kMiB)
      << "allocated: " << test::allocatedBytes(mTemp.path());
  if (!volume.mounted()) GTEST_SKIP() << "no memory file system could be mounted (needs root)";
}

TEST_F(LocalStorageVolumeTest, AStoreOnAFullVolumeOpensAndServesWhatItHolds) {
  SmallVolume volume(8 * kMiB);
  if (!volume.mounted()) GTEST_SKIP() << "no memory file system could be mounted (needs root)";
  const fs::path folder = volume / "db";
  storeValues(folder);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(volume.fill());

  auto store = std::make_shared<LocalStorage>(folder);
  ASSERT_EQ(store->open(), Error::kNoError);
  expectValues(*store);
  // Nothing more fits, and the answer says so; what was there stays.
  EXPECT_EQ(write(*store, "T2.High.1", "more"), Error::kStorageFull);
  EXPECT_EQ(write(*store, "other", "more"), Error::kStorageFull);
  EXPECT_EQ(removePrefix(*store, "T1.mpd"), Error::kStorageFull);
  expectValues(*store);

  // Room again: the same open store takes writes and removals.
  volume.unfill();
  EXPECT_EQ(write(*store, "T2.High.1", "more"), Error::kNoError);
  EXPECT_EQ(removePrefix(*store, "T1.mpd"), Error::kNoError);
  EXPECT_EQ(read(*store, "T2.High.1"), std::make_pair(std::string("more"), Error(Error::kNoError)));
  store->close();

  ASSERT_EQ(store->open(), Error::kNoError);
  EXPECT_EQ(read(*store, "T2.High.1").first, "more");
  EXPECT_EQ(read(*store, "T1.mpd").second, Error::kContentNotFound);
  EXPECT_EQ(read(*store, "T1.High.2").first, mValues.at("T1.High.2"));
}

// The first open of a download store on a full volume finds a half-stored
// track it cannot sweep away: at info level nothing is logged as an error,
// and the full volume is told once, as a warning.
TEST_F(LocalStorageVolumeTest, ADownloadStoreOpenedOnAFullVolumeSaysSoOnceAndLogsNoError) {
  SmallVolume volume(8 * kMiB);
  if (!volume.mounted()) GTEST_SKIP() << "no memory file system could be mounted (needs root)";
  const fs::path folder = volume / "downloads";
  storeValues(folder);
  ASSERT_FALSE(HasFatalFailure());
  {
    // The parts of a download that never finished: no completed entry.
    auto store = std::make_shared<LocalStorage>(folder);
    ASSERT_EQ(store->open(), Error::kNoError);
    ASSERT_EQ(write(*store, "T9.High.initSegment", std::string(800, 'i')), Error::kNoError);
    ASSERT_EQ(write(*store, "T9.High.0", std::string(4000, '9')), Error::kNoError);
    store->close();
  }
  ASSERT_TRUE(volume.fill());

  Log::instance().setLogLevel(PlayerLogLevel::Info);
  LogCapture capture;
  auto manager =
      std::make_shared<DownloadStoreManager>(folder, fs::path(), std::vector<fs::path>{}, 100);
  auto store = manager->findStoreByPath(folder);
  ASSERT_TRUE(store);
  EXPECT_EQ(write(*store, "T2.High.1", "more"), Error::kStorageFull);
  manager->closeStores();
  manager.reset();
  std::vector<std::string> warnings;
  for (const CapturedRecord& record : capture.records()) {
    EXPECT_LT(record.level, PlayerLogLevel::Error) << record.message;
    if (record.level == PlayerLogLevel::Warning) warnings.push_back(record.message);
  }
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_NE(warnings[0].find("minimum amount of free space"), std::string::npos) << warnings[0];
  // The sweep was tried, and is left for an open with room.
  EXPECT_EQ(capture.containing("Could not remove half-stored tracks").size(), 1u);
}

TEST_F(LocalStorageVolumeTest, AWriteTheVolumeRefusesIsAFullVolume) {
  // The volume fills behind the guard's back (another writer, or a guard
  // that was told there was room): the write itself fails.
  struct Case {
    const char* key;
    size_t bytes;
  };
  for (const Case& attempt : {Case{"T1.High.5", 300000}, Case{"plain", 300000}}) {
    SCOPED_TRACE(attempt.key);
    SmallVolume volume(8 * kMiB);
    if (!volume.mounted()) GTEST_SKIP() << "no memory file system could be mounted (needs root)";
    const fs::path folder = volume / "db";
    storeValues(folder);
    ASSERT_FALSE(HasFatalFailure());
    auto store = std::make_shared<LocalStorage>(folder, 0, mVolume);
    ASSERT_EQ(store->open(), Error::kNoError);
    ASSERT_TRUE(volume.fill());
    standInVolume(1 << 30, 1 << 30);
    // A plain value may sit in the log's buffer until the log is written.
    Error answer = write(*store, attempt.key, std::string(attempt.bytes, 'x'));
    for (int n = 0; n < 64 && answer == Error::kNoError; ++n) {
      answer = write(*store, attempt.key + std::to_string(n), std::string(attempt.bytes, 'x'));
    }
    EXPECT_EQ(answer, Error::kStorageFull);
    expectValues(*store);
  }
}

}  // namespace
}  // namespace plenkor
