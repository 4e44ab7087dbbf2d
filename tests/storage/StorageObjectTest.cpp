/*
 * Drives a small record through the life of a persisted object: saving, loading, purging, listing
 * keys, closing and destroying the database. The record counts its conversions to and from stored
 * bytes and appends each outcome to a list of notes. Outcomes arrive on the IO thread, so a test
 * starts an operation, waits for the expected number of notes, and then looks at the state or the
 * store. One open database holds its folder, so a second object on the same folder needs the first
 * one closed, or must share its store.
 */
#include "storage/StorageObject.h"

#include "core/Log.h"
#include "storage/ArchiveEnvelope.h"
#include "storage/LocalStorage.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/StorageTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct RecordState {
  std::string name;
  int64_t count = 0;
  std::vector<int32_t> values;

  template <typename Archive>
  void serialize(Archive& archive, const unsigned int) {
    // The same chain serves writing and reading, so the order of the fields is the stored format.
    // Reordering them would make existing values read back wrongly.
    archive& name& count& values;
  }

  bool operator==(const RecordState& other) const {
    return name == other.name && count == other.count && values == other.values;
  }
};

// A persisted object as the engine's classes make them, recording its
// notifications.
class TestRecord : public StorageObject {
 public:
  // Opens a database of its own under root, at once by default or on first use. The third name
  // completes the key, so "Storage" gives "Test.Record.Storage".
  TestRecord(const fs::path& root, const std::string& third = "Storage",
             Opening opening = Opening::kAtConstruction)
      : StorageObject("Test", "Record", third, root, opening) {}
  // Works on a store the caller has already opened, which lets several records use one database
  // under different keys.
  TestRecord(std::shared_ptr<LocalStorage> store, const std::string& third)
      : StorageObject("Test", "Record", third, std::move(store)) {}
  // Written by hand because the mutex, condition variable and atomics cannot be copied. The copy
  // takes the state but starts with zero counts and no notes.
  TestRecord(const TestRecord& other) : StorageObject(other), state(other.state) {}

  void serialize(StorageItem& item) override {
    ++serializeCalls;
    writeArchive(item, state);
  }
  void deserialize(const StorageItem& item) override {
    ++deserializeCalls;
    readArchive(item, state);
  }
  void onLoaded() override { note("loaded"); }
  void onLoadFailed() override { note("loadFailed"); }
  void onStored() override { note("stored"); }
  void onStoreFailed(const StorageIdentifier& identifier, const Error& error) override {
    note("storeFailed " + identifier.getKey() + " " + error.getCodeName());
  }
  void onPurged() override { note("purged"); }
  void onPurgeFailed(const StorageIdentifier& identifier, const Error& error) override {
    note("purgeFailed " + identifier.getKey() + " " + error.getCodeName());
  }

  // Waits until `count` notifications have arrived and returns them all.
  std::vector<std::string> waitForNotes(std::size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    // The predicate is checked before sleeping, so notes that arrived earlier are not missed. On a
    // timeout the list is returned as it stands, and the caller's comparison fails instead of the
    // test hanging.
    mArrived.wait_for(lock, test::kPoolTimeout, [&] { return mNotes.size() >= count; });
    return mNotes;
  }
  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mNotes;
  }

  // Has no lock of its own. Tests set it before starting an operation and read it after waiting
  // for the note that ends the operation.
  RecordState state;
  std::atomic<int> serializeCalls{0};
  std::atomic<int> deserializeCalls{0};

 private:
  void note(const std::string& text) {
    // Set before the note is added under the lock, so a test woken by the note already sees the
    // pool that delivered it.
    notePool = Dispatcher::currentPoolType();
    std::lock_guard<std::mutex> lock(mMutex);
    mNotes.push_back(text);
    mArrived.notify_all();
  }

 public:
  // Starts as the untracked value, so a check for the IO thread cannot pass when no notification
  // came.
  std::atomic<Dispatcher::PoolType> notePool{Dispatcher::kUntrackedThread};

 private:
  std::mutex mMutex;
  std::condition_variable mArrived;
  std::vector<std::string> mNotes;
};

// Covers values that a careless format would spoil: multi-byte UTF-8 text, a negative count, and 1
// << 30 (1073741824), which needs all four bytes of its element.
const RecordState kSample{"subscription \xE2\x9C\x93", -42, {1, 2, 3, 1 << 30}};

class StorageObjectTest : public test::StorageFixture {
 protected:
  fs::path root() const { return mTemp / "Customer"; }

  void SetUp() override {
    test::StorageFixture::SetUp();
    // The folder has to exist beforehand: an object given a missing root stays without a store.
    fs::create_directory(root());
  }

  // The stored value under a key, read through a store of the test's own.
  std::string storedValue(const std::shared_ptr<LocalStorage>& store, const std::string& key) {
    return read(*store, key).first;
  }
};

TEST_F(StorageObjectTest, SaveThenLoadRestoresTheStateAcrossAReopen) {
  {
    auto record = std::make_shared<TestRecord>(root());
    ASSERT_TRUE(record->getLocalStorage());
    record->state = kSample;
    record->save();
    EXPECT_THAT(record->waitForNotes(1), ElementsAre("stored"));
    EXPECT_EQ(record->notePool.load(), Dispatcher::kIOThread);
    // Releases the folder so that the second object can open the same database. Without it the
    // open would fail as in FailedOpenLeavesTheObjectUnready.
    record->close();
  }
  auto reopened = std::make_shared<TestRecord>(root());
  reopened->load();
  EXPECT_THAT(reopened->waitForNotes(1), ElementsAre("loaded"));
  EXPECT_EQ(reopened->state, kSample);
  EXPECT_EQ(reopened->notePool.load(), Dispatcher::kIOThread);
}

TEST_F(StorageObjectTest, StoredValueIsABinaryArchiveUnderTheThreePartKey) {
  auto record = std::make_shared<TestRecord>(root());
  record->state = kSample;
  record->save();
  record->waitForNotes(1);
  const std::string value = storedValue(record->getLocalStorage(), "Test.Record.Storage");
  ASSERT_FALSE(value.empty());
  // The archive signature stands close to the start, after a few bytes at most. When it is absent,
  // find returns npos, the largest size_t, and the comparison fails as well.
  EXPECT_LT(value.find("serialization::archive"), 16u);
}

TEST_F(StorageObjectTest, EmptyNameFailsConstruction) {
  EXPECT_THROW(TestRecord(root(), ""), std::runtime_error);
}

TEST_F(StorageObjectTest, MissingRootLeavesTheObjectUnready) {
  LogLevelGuard level;
  // The lines expected below are logged at debug level, so that level must be on before the calls
  // are made.
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture capture;
  auto record = std::make_shared<TestRecord>(mTemp / "missing");
  EXPECT_FALSE(record->getLocalStorage());
  EXPECT_EQ(capture
                .containing("The path for creating the database is not exist. The path passed "
                            "in: [" +
                            (mTemp / "missing").string() + "]")
                .size(),
            1u);
  record->save();
  record->load();
  record->purge();
  record->purgeAll();
  for (const char* text :
       {"Database is not ready for saving data!", "Database is not ready for loading data!",
        "Database is not ready for purging data!", "Database is not ready for purging all data!"}) {
    const auto lines = capture.containing(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_EQ(lines[0].level, PlayerLogLevel::Debug);
  }
  EXPECT_TRUE(record->getKeys("").empty());
  // Lets work already queued on the IO thread finish first. Otherwise a late notification could
  // arrive after the list was found empty.
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  EXPECT_TRUE(record->notes().empty());
  EXPECT_EQ(record->serializeCalls.load(), 0);
}

TEST_F(StorageObjectTest, FailedOpenLeavesTheObjectUnready) {
  // Stays alive to the end of the test, because destroying it could free the folder and let the
  // second open succeed.
  auto holder = std::make_shared<TestRecord>(root());
  LogCapture capture;
  // The folder is held by the first object's open database.
  auto second = std::make_shared<TestRecord>(root());
  EXPECT_FALSE(second->getLocalStorage());
  EXPECT_EQ(capture.containing("Database is not ready with path: " + root().string() + ", error: ")
                .size(),
            1u);
}

TEST_F(StorageObjectTest, LoadingAKeyNeverSavedFailsWithoutDeserializing) {
  auto record = std::make_shared<TestRecord>(root());
  LogCapture capture;
  record->load();
  EXPECT_THAT(record->waitForNotes(1), ElementsAre("loadFailed"));
  // A missing key ends the load before the object's state is touched.
  EXPECT_EQ(record->deserializeCalls.load(), 0);
  // Nothing saved yet is no failure of the store: a note, not an error.
  const auto lines =
      capture.containing("Key not found for loading: Test.Record.Storage with error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, PlayerLogLevel::Info);
}

TEST_F(StorageObjectTest, TruncatedValueIsPurgedAndTheLoadFails) {
  auto store = std::make_shared<LocalStorage>(root());
  ASSERT_EQ(store->open(), Error::kNoError);
  auto writer = std::make_shared<TestRecord>(store, "Storage");
  writer->state = kSample;
  writer->save();
  ASSERT_THAT(writer->waitForNotes(1), ElementsAre("stored"));
  const std::string whole = storedValue(store, "Test.Record.Storage");
  // Cutting five bytes off the end leaves the beginning of the archive intact, so the damage shows
  // up while deserializing and not at the lookup.
  ASSERT_EQ(write(*store, "Test.Record.Storage", whole.substr(0, whole.size() - 5)),
            Error::kNoError);

  LogCapture capture;
  auto reader = std::make_shared<TestRecord>(store, "Storage");
  reader->load();
  // The object hears of the failed load first and of the removal of the bad value second.
  EXPECT_THAT(reader->waitForNotes(2), ElementsAre("loadFailed", "purged"));
  EXPECT_EQ(capture
                .containing("Unable to de-serialize item, itemKey: Test.Record.Storage, "
                            "exception: ")
                .size(),
            1u);
  EXPECT_FALSE(store->contains("Test.Record.Storage"));

  // Gone for good: the next load fails at the lookup.
  reader->load();
  EXPECT_THAT(reader->waitForNotes(3), ElementsAre("loadFailed", "purged", "loadFailed"));
  // Still one after two loads: the second found no value and had nothing to deserialize.
  EXPECT_EQ(reader->deserializeCalls.load(), 1);
}

TEST_F(StorageObjectTest, ValueOfAnotherShapeIsPurged) {
  auto store = std::make_shared<LocalStorage>(root());
  ASSERT_EQ(store->open(), Error::kNoError);
  ASSERT_EQ(write(*store, "Test.Record.Storage", "not an archive at all"), Error::kNoError);
  auto reader = std::make_shared<TestRecord>(store, "Storage");
  reader->load();
  EXPECT_THAT(reader->waitForNotes(2), ElementsAre("loadFailed", "purged"));
  // The text fails before anything is read into the fields, so the state is still the default one.
  EXPECT_EQ(reader->state, RecordState());
}

TEST_F(StorageObjectTest, EmptyStoredValueChangesNothingAndLoads) {
  auto store = std::make_shared<LocalStorage>(root());
  ASSERT_EQ(store->open(), Error::kNoError);
  ASSERT_EQ(write(*store, "Test.Record.Storage", ""), Error::kNoError);
  auto reader = std::make_shared<TestRecord>(store, "Storage");
  reader->state = kSample;
  reader->load();
  EXPECT_THAT(reader->waitForNotes(1), ElementsAre("loaded"));
  // An empty value counts as a successful load, yet the state set beforehand survives. A caller
  // cannot take "loaded" as proof that the state was replaced.
  EXPECT_EQ(reader->state, kSample);
}

TEST_F(StorageObjectTest, LoadUnderOtherNamesSwitchesTheKey) {
  auto store = std::make_shared<LocalStorage>(root());
  ASSERT_EQ(store->open(), Error::kNoError);
  auto other = std::make_shared<TestRecord>(store, "Other");
  other->state = kSample;
  other->save();
  ASSERT_THAT(other->waitForNotes(1), ElementsAre("stored"));

  auto reader = std::make_shared<TestRecord>(store, "Storage");
  // An empty name throws in the caller and starts no load; the first note below therefore belongs
  // to the valid call that follows.
  EXPECT_THROW(reader->load("Test", "", "Other"), std::runtime_error);
  reader->load("Test", "Record", "Other");
  EXPECT_THAT(reader->waitForNotes(1), ElementsAre("loaded"));
  EXPECT_EQ(reader->state, kSample);
}

TEST_F(StorageObjectTest, PurgeDeletesTheValue) {
  auto record = std::make_shared<TestRecord>(root());
  record->state = kSample;
  record->save();
  // Issued without waiting for the save. The notes show that the two operations complete in the
  // order they were requested, so the purge removes the value just written.
  record->purge();
  EXPECT_THAT(record->waitForNotes(2), ElementsAre("stored", "purged"));
  EXPECT_FALSE(record->getLocalStorage()->contains("Test.Record.Storage"));
}

TEST_F(StorageObjectTest, OperationsOnAClosedStoreFailThere) {
  auto record = std::make_shared<TestRecord>(root());
  record->close();
  // Closing keeps the store object in place. Operations therefore reach it and report a failure
  // through notifications, while an object without a store stays silent.
  ASSERT_TRUE(record->getLocalStorage());
  record->save();
  EXPECT_THAT(record->waitForNotes(1),
              ElementsAre("storeFailed Test.Record.Storage kFileReadFailed"));
  record->purge();
  // Notes accumulate, so each further step waits for one more and looks at the last.
  EXPECT_THAT(record->waitForNotes(2).back(), "purgeFailed Test.Record.Storage kFileReadFailed");
  record->load();
  EXPECT_THAT(record->waitForNotes(3).back(), "loadFailed");
}

// Opened on first use: a load or a key listing before anything was stored
// answers as an empty store does without making a database; the first write
// makes it, and from then on the object works as one opened at once.
TEST_F(StorageObjectTest, DeferredOpenMakesNoDatabaseUntilTheFirstWrite) {
  const auto deferred = [this] {
    return std::make_shared<TestRecord>(root(), "Storage", StorageObject::Opening::kOnFirstUse);
  };
  {
    auto record = deferred();
    EXPECT_TRUE(record->hasLocalStorage());
    record->load();
    EXPECT_THAT(record->waitForNotes(1), ElementsAre("loadFailed"));
    EXPECT_EQ(record->notePool.load(), Dispatcher::kIOThread);
    EXPECT_TRUE(record->getKeys("").empty());
    // CURRENT is the file RocksDB keeps in each database folder, so its absence shows that neither
    // the load nor the listing created a database.
    EXPECT_FALSE(fs::exists(root() / "CURRENT"));

    record->state = kSample;
    record->save();
    EXPECT_THAT(record->waitForNotes(2).back(), "stored");
    EXPECT_TRUE(fs::exists(root() / "CURRENT"));
    // The prefix leaves out the other keys of the store, so just the saved record is counted.
    EXPECT_EQ(record->getKeys("Test.").size(), 1u);
    record->close();
  }
  auto reopened = deferred();
  // A deferred object also opens a database that already exists when its first operation is a
  // load.
  reopened->load();
  EXPECT_THAT(reopened->waitForNotes(1), ElementsAre("loaded"));
  EXPECT_EQ(reopened->state, kSample);
}

// Closed before any use, a deferred store stays closed: later operations fail
// there, as after the close of an open store, and no database is made.
TEST_F(StorageObjectTest, DeferredStoreClosedBeforeUseFailsThereAndMakesNoDatabase) {
  auto record =
      std::make_shared<TestRecord>(root(), "Storage", StorageObject::Opening::kOnFirstUse);
  // Nothing has been opened yet, so this close must be remembered: the save below would otherwise
  // count as a first write and create the database.
  record->close();
  record->save();
  EXPECT_THAT(record->waitForNotes(1),
              ElementsAre("storeFailed Test.Record.Storage kFileReadFailed"));
  record->load();
  EXPECT_THAT(record->waitForNotes(2).back(), "loadFailed");
  EXPECT_FALSE(fs::exists(root() / "CURRENT"));
}

TEST_F(StorageObjectTest, WriteRefusedByTheFloorEndsInStoreFailed) {
  auto record = std::make_shared<TestRecord>(openStore("Customer"), "Storage");
  // Changed after the store has opened, so the refusal falls on the save and not on the open.
  standInVolume(1ull << 40, 100);
  record->state = kSample;
  record->save();
  EXPECT_THAT(record->waitForNotes(1), ElementsAre("storeFailed Test.Record.Storage kStorageFull"));
}

TEST_F(StorageObjectTest, PurgeAllDestroysTheDatabaseOnce) {
  auto record = std::make_shared<TestRecord>(root());
  record->state = kSample;
  record->save();
  ASSERT_THAT(record->waitForNotes(1), ElementsAre("stored"));
  LogCapture capture;
  record->purgeAll();
  EXPECT_EQ(capture.containing("Purging all data from " + root().string()).size(), 1u);
  // Checked without waiting for a note: the database files are gone by the time purgeAll returns.
  EXPECT_FALSE(fs::exists(root() / "CURRENT"));

  record->save();
  EXPECT_THAT(record->waitForNotes(2).back(), "storeFailed Test.Record.Storage kFileReadFailed");
  // The first purgeAll used up the one result that can be waited for, so a second call throws
  // std::future_error instead of destroying again.
  EXPECT_THROW(record->purgeAll(), std::future_error);
}

TEST_F(StorageObjectTest, KeysAreListedAcrossWindowsOnce) {
  auto store = openStore("Customer");
  constexpr int kCount = 120000;
  // Written in slices so that no single wait for the IO thread is long on a
  // loaded machine.
  constexpr int kSlice = 10000;
  for (int first = 0; first < kCount; first += kSlice) {
    // The lambda captures first by reference, which works because onIO waits for it to finish
    // before the loop moves on.
    onIO([&] {
      for (int i = first; i < first + kSlice; ++i) {
        char key[32];
        // Zero padding makes text order equal number order, so the first and last elements of the
        // sorted set are k000000 and k119999. A key takes 22 characters and its terminator, which
        // fits the 32 bytes.
        std::snprintf(key, sizeof(key), "Nevrin.Metrics.k%06d", i);
        store->set(key, "", [](const std::string&, const Error& error) {
          ASSERT_EQ(error, Error::kNoError);
        });
      }
    });
  }
  auto record = std::make_shared<TestRecord>(store, "Storage");
  const std::set<std::string> keys = record->getKeys("Nevrin.Metrics.");
  // Twelve slices of 10000 keys give 120000; a smaller count would mean keys lost where one
  // listing window passes to the next.
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(*keys.begin(), "Nevrin.Metrics.k000000");
  EXPECT_EQ(*keys.rbegin(), "Nevrin.Metrics.k119999");
  // An empty prefix lists everything, the version key included.
  EXPECT_EQ(record->getKeys("").size(), static_cast<std::size_t>(kCount) + 1);
  EXPECT_TRUE(record->getKeys("Nothing").empty());
}

TEST_F(StorageObjectTest, SharedStoreObjectsTakeItsPath) {
  auto store = std::make_shared<LocalStorage>(root());
  ASSERT_EQ(store->open(), Error::kNoError);
  auto batch = std::make_shared<TestRecord>(store, "Flex1");
  // The very same store is used, not a second one opened on its path.
  EXPECT_EQ(batch->getLocalStorage(), store);
  // A null store is accepted at construction, and the object then behaves as one that is not
  // ready: listing keys logs a line and returns an empty set.
  auto orphan = std::make_shared<TestRecord>(std::shared_ptr<LocalStorage>(), "Flex1");
  EXPECT_FALSE(orphan->getLocalStorage());
  LogCapture capture;
  EXPECT_TRUE(orphan->getKeys("").empty());
  EXPECT_EQ(
      capture.containing("Trying to get keys on an uninitialized/unset mLocalStore object").size(),
      1u);
}

TEST_F(StorageObjectTest, SaveOnAnUnownedObjectSerializesThenThrows) {
  auto store = std::make_shared<LocalStorage>(root());
  ASSERT_EQ(store->open(), Error::kNoError);
  // Lives on the stack with no shared_ptr owning it, so asking it for a shared pointer to itself
  // throws std::bad_weak_ptr.
  TestRecord unowned(store, "Storage");
  unowned.state = kSample;
  EXPECT_THROW(unowned.save(), std::bad_weak_ptr);
  // Serializing runs in the caller before ownership is needed, so it has happened once although
  // nothing was queued for the store.
  EXPECT_EQ(unowned.serializeCalls.load(), 1);
  // Waiting for the IO thread makes the next check meaningful, since a write still in the queue
  // would not show yet.
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  EXPECT_FALSE(store->contains("Test.Record.Storage"));
}

TEST_F(StorageObjectTest, CopyOpensAStoreOfItsOwnOnlyWhenItCan) {
  auto original = std::make_shared<TestRecord>(root());
  ASSERT_TRUE(original->getLocalStorage());
  // The original's database holds the folder, so the copy's open fails.
  TestRecord copy(*original);
  EXPECT_FALSE(copy.getLocalStorage());

  // Closing the original frees the folder, so a copy made from now on can open it.
  original->close();
  TestRecord later(*original);
  ASSERT_TRUE(later.getLocalStorage());
  // The copy opened a new store at the same path. The original still points to its own, closed
  // one.
  EXPECT_NE(later.getLocalStorage(), original->getLocalStorage());
}

}  // namespace
}  // namespace plenkor
