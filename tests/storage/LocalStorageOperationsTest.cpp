// Reads, writes, removals, key pages and segment files of an open store.
#include "storage/LocalStorage.h"
#include "storage/SegmentSeal.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/Filesystem.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/StorageTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using test::FakeVolume;
using test::readBytes;
using test::writeBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Name of the event that errorKinds() filters the reporter by. The failed-write test uses it to
// check that the failure is also reported as an event, besides being answered and logged.
constexpr char kErrorEvent[] = "PlenkorLocalStorageErrorEvent";

// Every byte value, NUL included, and more of them than one read buffer.
std::string binaryValue(std::size_t size) {
  std::string value(size, '\0');
  // 131 is odd, so the low byte runs through all 256 values before it repeats: 7, 138, 13 and so
  // on. A size of at least 256 therefore covers each byte value.
  for (std::size_t i = 0; i < size; ++i) value[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return value;
}

// The value the database itself holds for a key, read with RocksDB directly
// after the store has been closed.
std::string rawDatabaseValue(const fs::path& folder, const std::string& key) {
  // Opening fills a raw pointer that the caller must delete, so it goes into a unique_ptr before
  // the status is looked at. It starts as null so that a failed open leaves nothing to delete.
  rocksdb::DB* raw = nullptr;
  rocksdb::Options options;
  const rocksdb::Status opened = rocksdb::DB::OpenForReadOnly(options, folder.string(), &raw);
  std::unique_ptr<rocksdb::DB> database(raw);
  if (!opened.ok()) return "<cannot open: " + opened.ToString() + ">";
  std::string value;
  const rocksdb::Status status = database->Get(rocksdb::ReadOptions(), key, &value);
  // A failure comes back as text in angle brackets, so a comparison in a test fails with the
  // database's own reason in its message.
  return status.ok() ? value : "<" + status.ToString() + ">";
}

// Gives each test an open store in its own temporary folder, with the segment folders already
// made. Tests may close, reopen or drop mStorage themselves, since TearDown only resets the
// pointer.
class LocalStorageOperationsTest : public test::StorageFixture {
 protected:
  void SetUp() override {
    test::StorageFixture::SetUp();
    mStorage = openStore();
    // Must name the same folder that openStore() uses: tests build expected segment paths from it
    // and open the database in it directly.
    mFolder = mTemp / "db";
    makeSegmentFolders(mFolder);
  }

  void TearDown() override {
    // The fixture's reference goes before the base class cleans up, so a store with no other owner
    // is destroyed first.
    mStorage.reset();
    test::StorageFixture::TearDown();
  }

  // Returns the flexStr1 attribute of each reported error event, in the reporter's order.
  // Comparing the whole list also catches an event reported twice.
  std::vector<std::string> errorKinds() {
    std::vector<std::string> kinds;
    for (const test::ReportedEvent& event : mReporter->named(kErrorEvent)) {
      kinds.push_back(event.attribute("flexStr1"));
    }
    return kinds;
  }

  // Held by shared_ptr because the asynchronous forms throw std::bad_weak_ptr on a store without a
  // shared owner.
  std::shared_ptr<LocalStorage> mStorage;
  fs::path mFolder;
};

TEST_F(LocalStorageOperationsTest, SegmentFilePathHashesTheKey) {
  // Pins the bucket of one known key. If the hash changed, segments stored earlier would be looked
  // for in another folder and not be found.
  EXPECT_EQ(mStorage->segmentFilePath("abc.def.1"), mFolder / "b5" / "abc.def.1");
  // Leading zero of a small bucket; every path stays inside the store.
  for (const std::string key : {"a.b.7", "T0042.HD48.12", "x_1.Y_2.0"}) {
    const fs::path file = mStorage->segmentFilePath(key);
    EXPECT_EQ(file.parent_path().parent_path(), mFolder);
    EXPECT_EQ(file.parent_path().filename().string().size(), 2u);
    EXPECT_EQ(file.filename().string(), key);
  }
}

// A segment key has three parts joined by dots: two non-empty names, here of letters, digits and
// underscores, and a number of digits alone. Leading zeros pass, as in 0099, while a trailing
// newline, a fourth part or a hyphen does not.
TEST_F(LocalStorageOperationsTest, SegmentKeyShape) {
  for (const char* key : {"a.b.7", "abc.def.1", "T0042.HD48.12", "_._.0", "A1.b_2.0099"}) {
    EXPECT_TRUE(LocalStorage::isSegmentKey(key)) << key;
  }
  for (const char* key : {"ab.7", "a.b.c", "a.b.7x", "a..7", ".b.7", "a.b.", "a.b.7.8", "a-b.c.7",
                          "a.b. 7", "a.b.7\n", "T0042.HD48.initSegment", ""}) {
    EXPECT_FALSE(LocalStorage::isSegmentKey(key)) << key;
  }
}

TEST_F(LocalStorageOperationsTest, SegmentValueLivesInItsFileAndReadsBackByteExact) {
  // 196625 bytes: three full blocks of 64 KiB and a tail of 17, so a copy loop that drops or pads
  // its last partial block is caught.
  const std::string value = binaryValue(3 * 65536 + 17);
  EXPECT_EQ(write(*mStorage, "a.b.7", value), Error::kNoError);

  const fs::path file = mStorage->segmentFilePath("a.b.7");
  EXPECT_EQ(readBytes(file), value);
  EXPECT_EQ(read(*mStorage, "a.b.7"), std::make_pair(value, Error(Error::kNoError)));
  EXPECT_TRUE(mStorage->contains("a.b.7"));

  // Overwriting truncates the file to the new value.
  EXPECT_EQ(write(*mStorage, "a.b.7", "0123456789"), Error::kNoError);
  EXPECT_EQ(readBytes(file), "0123456789");

  // rawDatabaseValue opens the same folder itself, so the store has to be closed first. The seal
  // expected is that of the second value, which shows that an overwrite renews the entry along
  // with the file.
  mStorage->close();
  // The database entry holds the seal of the file's bytes.
  EXPECT_EQ(rawDatabaseValue(mFolder, "a.b.7"), SegmentSeal::of("0123456789").toString());
}

// The keys come close to the segment shape but miss it: ab.7 has two parts, and the other two end
// in something that is not a number.
TEST_F(LocalStorageOperationsTest, OtherKeysAreDatabaseValues) {
  const std::string value = binaryValue(1000);
  for (const char* key : {"ab.7", "a.b.c", "T0042.HD48.initSegment"}) {
    EXPECT_EQ(write(*mStorage, key, value), Error::kNoError);
    EXPECT_EQ(read(*mStorage, key).first, value);
  }
  EXPECT_EQ(read(*mStorage, "missing").second, Error::kContentNotFound);
  EXPECT_FALSE(mStorage->contains("missing"));
  mStorage->close();
  EXPECT_EQ(rawDatabaseValue(mFolder, "a.b.c"), value);
  // No segment file was made for them.
  for (const auto& entry : fs::recursive_directory_iterator(mFolder)) {
    // The database keeps its own files directly in mFolder, so a regular file any deeper could
    // only be a segment file.
    EXPECT_FALSE(entry.is_regular_file() && entry.path().parent_path() != mFolder) << entry.path();
  }
}

// The database entry is still there when the file is removed. The read answers kContentNotFound
// with an empty value, as for a key that was never written, and not kFileReadFailed.
TEST_F(LocalStorageOperationsTest, SegmentWhoseFileIsGoneIsNotFound) {
  ASSERT_EQ(write(*mStorage, "a.b.7", "0123456789"), Error::kNoError);
  fs::remove(mStorage->segmentFilePath("a.b.7"));
  EXPECT_EQ(read(*mStorage, "a.b.7"),
            std::make_pair(std::string(), Error(Error::kContentNotFound)));
}

// Emptied where its seal says bytes were stored: a damaged read, not a
// missing one.
TEST_F(LocalStorageOperationsTest, SegmentWhoseFileIsEmptiedIsADamagedRead) {
  ASSERT_EQ(write(*mStorage, "a.b.7", "0123456789"), Error::kNoError);
  writeBytes(mStorage->segmentFilePath("a.b.7"), "");
  LogCapture capture;
  EXPECT_EQ(read(*mStorage, "a.b.7").second, Error::kFileReadFailed);
  // The log line names the damaged file and must appear exactly once for the one read.
  EXPECT_EQ(capture.containing("Error reading file: " + mStorage->segmentFilePath("a.b.7").string())
                .size(),
            1u);
}

TEST_F(LocalStorageOperationsTest, FailedSegmentWriteStoresNothing) {
  // The bucket of abc.def.1 cannot be made: a file holds its name.
  fs::remove_all(mFolder / "b5");
  // With a regular file named b5, no folder of that name can be made and no file can be opened
  // beneath it, so the write fails before any segment byte is stored.
  test::writeBytes(mFolder / "b5", "in the way");
  LogCapture capture;
  EXPECT_EQ(write(*mStorage, "abc.def.1", "segment"), Error::kFileWrite);
  EXPECT_EQ(
      capture
          .containing("Error opening file for writing: " + (mFolder / "b5" / "abc.def.1").string())
          .size(),
      1u);
  // One failed write gives one event. A second event for the same failure would make the list
  // longer and fail here.
  EXPECT_EQ(errorKinds(), std::vector<std::string>{"setFailure"});
  // The entry must not be made when the file fails; otherwise contains() would report a segment
  // that has no bytes behind it.
  EXPECT_FALSE(mStorage->contains("abc.def.1"));
  EXPECT_EQ(read(*mStorage, "abc.def.1").second, Error::kContentNotFound);
}

// What a crash can leave behind, at each step of a segment write: a
// temporary file (killed while writing it), or the segment's file without
// its database entry (killed between the rename and the entry).
TEST_F(LocalStorageOperationsTest, WhatAnInterruptedSegmentWriteLeavesIsNeverServed) {
  ASSERT_EQ(write(*mStorage, "a.b.7", "acknowledged"), Error::kNoError);
  const fs::path committed = mStorage->segmentFilePath("a.b.7");
  // The leftover sits in the bucket of the committed segment and its name begins with that key, so
  // the cleanup at open has to tell the two apart.
  const fs::path temporary = committed.parent_path() / "a.b.7.41.tmp";
  writeBytes(temporary, "half of the ne");
  const fs::path uncommitted = mStorage->segmentFilePath("a.b.8");
  writeBytes(uncommitted, "never acknowledged");

  EXPECT_EQ(read(*mStorage, "a.b.7"),
            std::make_pair(std::string("acknowledged"), Error(Error::kNoError)));
  // The file of a.b.8 is complete and at its right path, yet it is not served: the database entry
  // is what makes a segment exist.
  EXPECT_EQ(read(*mStorage, "a.b.8"),
            std::make_pair(std::string(), Error(Error::kContentNotFound)));
  EXPECT_FALSE(mStorage->contains("a.b.8"));

  // The next start clears the leftovers and keeps what was committed.
  mStorage->close();
  // Reopens the same object after close(). The cleanup belongs to open(), so both leftovers must
  // be gone by the time it returns.
  ASSERT_EQ(mStorage->open(0, 0, 0), Error::kNoError);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(uncommitted));
  EXPECT_EQ(read(*mStorage, "a.b.7"),
            std::make_pair(std::string("acknowledged"), Error(Error::kNoError)));
  // Nothing else is left beside the segment.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(committed.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre("a.b.7"));
}

TEST_F(LocalStorageOperationsTest, AnOverwriteReplacesTheSegmentFileInsteadOfCuttingIt) {
  ASSERT_EQ(write(*mStorage, "a.b.7", "first version"), Error::kNoError);
  const fs::path file = mStorage->segmentFilePath("a.b.7");
  // A second name for the file as it stands: a write in place would change
  // it under this name too, and a crash during such a write loses both.
  const fs::path earlier = mTemp / "earlier";
  // The link lives outside mFolder, so it does not show up in the bucket listing below. Replacing
  // the file by a rename gives the name to a new file, while the old one keeps its bytes under
  // this link.
  fs::create_hard_link(file, earlier);

  ASSERT_EQ(write(*mStorage, "a.b.7", "second"), Error::kNoError);
  EXPECT_EQ(readBytes(earlier), "first version");
  EXPECT_EQ(readBytes(file), "second");
  EXPECT_EQ(read(*mStorage, "a.b.7").first, "second");
  // A temporary file left behind by either write would appear here under another name.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(entry.path().filename().string(), "a.b.7");
  }
}

// The dot that ends the prefix a.b. keeps a.bc.1 out of the match. The prefix covers two segments
// and one plain database value, and for the segments both file and entry have to go.
TEST_F(LocalStorageOperationsTest, RemovalByPrefixTakesFilesAndKeysAndLeavesNeighbours) {
  for (const char* key : {"a.b.1", "a.b.2", "a.c.1", "a.bc.1"}) {
    ASSERT_EQ(write(*mStorage, key, std::string("value of ") + key), Error::kNoError);
  }
  ASSERT_EQ(write(*mStorage, "a.b.manifest", "text"), Error::kNoError);
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture capture;
  EXPECT_EQ(removePrefix(*mStorage, "a.b."), Error::kNoError);
  EXPECT_EQ(capture.containing("Deletion of entries beginning with a.b. in the database succeeded")
                .size(),
            1u);

  for (const char* gone : {"a.b.1", "a.b.2"}) {
    EXPECT_FALSE(fs::exists(mStorage->segmentFilePath(gone))) << gone;
    EXPECT_FALSE(mStorage->contains(gone)) << gone;
  }
  EXPECT_FALSE(mStorage->contains("a.b.manifest"));
  for (const char* kept : {"a.c.1", "a.bc.1"}) {
    EXPECT_TRUE(fs::exists(mStorage->segmentFilePath(kept))) << kept;
    EXPECT_EQ(read(*mStorage, kept).first, std::string("value of ") + kept);
  }
}

// Every key begins with the empty string, so accepting it would clear the whole store. Both forms
// of removal refuse it and leave entries and files as they were.
TEST_F(LocalStorageOperationsTest, EmptyPrefixIsRefused) {
  ASSERT_EQ(write(*mStorage, "a.b.1", "x"), Error::kNoError);
  ASSERT_EQ(write(*mStorage, "plain", "x"), Error::kNoError);
  EXPECT_EQ(removePrefix(*mStorage, ""), Error::kBadRequest);
  // The starting values differ from the expected answers, so a callback that never ran fails the
  // checks below.
  Error objectAnswer = Error::kUnknown;
  StorageIdentifier answeredFor("<none>");
  onIO([&] {
    mStorage->removeObject("", [&](const StorageIdentifier& identifier, const Error& error) {
      answeredFor = identifier;
      objectAnswer = error;
    });
  });
  EXPECT_EQ(objectAnswer, Error::kBadRequest);
  EXPECT_EQ(answeredFor.getKey(), "");
  EXPECT_TRUE(mStorage->contains("a.b.1"));
  EXPECT_TRUE(mStorage->contains("plain"));
  EXPECT_TRUE(fs::exists(mStorage->segmentFilePath("a.b.1")));
}

// removeObject also matches by prefix, but unlike removePrefix it takes only database entries. The
// file left here has no entry any more, the same state as a segment whose write was cut short
// before its entry was made.
TEST_F(LocalStorageOperationsTest, ObjectRemovalLeavesSegmentFiles) {
  ASSERT_EQ(write(*mStorage, "a.b.1", "x"), Error::kNoError);
  Error answer = Error::kUnknown;
  onIO([&] {
    mStorage->removeObject("a.b.", [&](const StorageIdentifier& identifier, const Error& error) {
      EXPECT_EQ(identifier.getKey(), "a.b.");
      answer = error;
    });
  });
  EXPECT_EQ(answer, Error::kNoError);
  EXPECT_FALSE(mStorage->contains("a.b.1"));
  EXPECT_TRUE(fs::exists(mStorage->segmentFilePath("a.b.1")));
}

TEST_F(LocalStorageOperationsTest, KeyPagesListAWindowOfThePrefixedKeys) {
  // The keys j and l sort directly before and after the k keys, so a window that runs over either
  // edge of the prefix would show them.
  for (const char* key : {"j", "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "l"}) {
    ASSERT_EQ(write(*mStorage, key, ""), Error::kNoError);
  }
  Error error = Error::kUnknown;
  // The window counts positions among the matching keys, start included and end excluded: 2 to 4
  // gives k2 and k3. An end of -1 means no limit.
  EXPECT_EQ(keysPage(*mStorage, "k", 2, 4, &error), R"({"keys":["k2","k3"]})");
  EXPECT_EQ(error, Error::kNoError);
  EXPECT_EQ(keysPage(*mStorage, "k", 2, -1),
            R"({"keys":["k2","k3","k4","k5","k6","k7","k8","k9"]})");
  EXPECT_EQ(keysPage(*mStorage, "k", 0, 2), R"({"keys":["k0","k1"]})");
  // An end past the last key is cut to what exists: 8 to 20 of ten keys gives two. A start at or
  // past the count gives an empty list and not an error.
  EXPECT_EQ(keysPage(*mStorage, "k", 8, 20), R"({"keys":["k8","k9"]})");
  EXPECT_EQ(keysPage(*mStorage, "m", 0, -1), R"({"keys":[]})");
  EXPECT_EQ(keysPage(*mStorage, "k", 10, 20), R"({"keys":[]})");
  EXPECT_THAT(LocalStorage::getKeys(keysPage(*mStorage, "k", 2, 4)), ElementsAre("k2", "k3"));
}

TEST_F(LocalStorageOperationsTest, KeyPagesCarryAnyKeyBytes) {
  // The length is given because the plain constructor would stop at the NUL after four bytes. The
  // seven bytes are q, a quote, a backslash, a newline, NUL and the two UTF-8 bytes of one
  // accented letter, which must survive JSON escaping and parsing.
  const std::string odd = std::string("q\"\\\n\0\xC3\xA9", 7);
  ASSERT_EQ(write(*mStorage, odd, "x"), Error::kNoError);
  EXPECT_THAT(LocalStorage::getKeys(keysPage(*mStorage, "q", 0, -1)), ElementsAre(odd));
}

// getKeys answers an empty list for text that is not JSON or lacks a keys array, and does not
// throw. Within a valid array it skips elements that are not strings, so a, 1, null, b yields a
// and b.
TEST(LocalStorageKeysTest, KeysOfATextThatIsNoPageAreEmpty) {
  EXPECT_TRUE(LocalStorage::getKeys("not json").empty());
  EXPECT_TRUE(LocalStorage::getKeys("").empty());
  EXPECT_TRUE(LocalStorage::getKeys(R"({"other":["a"]})").empty());
  EXPECT_TRUE(LocalStorage::getKeys(R"({"keys":"a"})").empty());
  EXPECT_TRUE(LocalStorage::getKeys(R"(["a"])").empty());
  EXPECT_THAT(LocalStorage::getKeys(R"({"keys":["a",1,null,"b"]})"), ElementsAre("a", "b"));
}

TEST_F(LocalStorageOperationsTest, WriteGuardKeepsTheFloor) {
  // The reference stays connected to the store's view of its volume, so volume.set() changes the
  // room while the store is open. With 1500 bytes left, a value of 2000 cannot fit whatever the
  // floor is.
  FakeVolume& volume = standInVolume(1ull << 40, 1500);
  LogCapture capture;
  EXPECT_EQ(write(*mStorage, "big", std::string(2000, 'x')), Error::kStorageFull);
  EXPECT_EQ(capture
                .containing("A write will dip below the minimum amount of free space that we "
                            "are supposed to leave on the device")
                .size(),
            1u);
  EXPECT_FALSE(mStorage->contains("big"));
  // Segment keys are guarded too, before their file is written.
  EXPECT_EQ(write(*mStorage, "a.b.1", std::string(2000, 'x')), Error::kStorageFull);
  EXPECT_FALSE(fs::exists(mStorage->segmentFilePath("a.b.1")));
  // The full volume was told once, as a warning, and its end is told once.
  const auto fullLines = capture.containing("A write will dip below");
  ASSERT_EQ(fullLines.size(), 1u);
  EXPECT_EQ(fullLines[0].level, PlayerLogLevel::Warning);
  volume.set(1ull << 40, 1ull << 39, 1ull << 39);
  EXPECT_EQ(write(*mStorage, "small", "x"), Error::kNoError);
  // The second write fits as well but must not log again: the message marks the change from full
  // to roomy, not each successful write.
  EXPECT_EQ(write(*mStorage, "small", "y"), Error::kNoError);
  EXPECT_EQ(
      capture.containing("Writes fit above the minimum amount of free space on the device again")
          .size(),
      1u);
  // A volume that fills again is told again.
  volume.set(1ull << 40, 1500, 1500);
  EXPECT_EQ(write(*mStorage, "big", std::string(2000, 'x')), Error::kStorageFull);
  // The capture has been running since the start, so two lines mean one for each time the volume
  // became full.
  EXPECT_EQ(capture.containing("A write will dip below").size(), 2u);
}

TEST_F(LocalStorageOperationsTest, WriteGuardRefusesWhatWouldLeaveExactlyTheFloor) {
  const uint64_t tenMiB = 10ull << 20;
  FakeVolume& volume = standInVolume(1ull << 40, tenMiB);
  DownloadCoordinatorConfigSetEvent::publish(int64_t{10});
  // The new floor is taken over on the IO thread. Without waiting for it, the checks below could
  // still run against the old floor.
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  EXPECT_EQ(mStorage->checkWriteSpace("", "x"), Error::kStorageFull);
  // With exactly 10485760 bytes available the one-byte value was refused. With two more, writing
  // it leaves 10485761, one above the floor, and it is accepted.
  volume.set(1ull << 40, tenMiB + 2, tenMiB + 2);
  EXPECT_EQ(mStorage->checkWriteSpace("", "x"), Error::kNoError);
}

// After close() reads, writes, removals, pages and lookups all answer kFileReadFailed, even for a
// key that was stored, so a caller can tell a closed store from a missing key. contains() and
// getSizeMB() have no error to return and answer false and 0.
TEST_F(LocalStorageOperationsTest, ClosedStoreAnswersEveryOperationAsUnreadable) {
  ASSERT_EQ(write(*mStorage, "kept", "value"), Error::kNoError);
  mStorage->close();
  EXPECT_EQ(read(*mStorage, "kept").second, Error::kFileReadFailed);
  EXPECT_EQ(write(*mStorage, "kept", "other"), Error::kFileReadFailed);
  EXPECT_EQ(removePrefix(*mStorage, "kept"), Error::kFileReadFailed);
  std::string page = "untouched";
  EXPECT_EQ(mStorage->getKeysPage(page, "k", 0, -1), Error::kFileReadFailed);
  // A failed call leaves the caller's string alone and does not clear it.
  EXPECT_EQ(page, "untouched");
  EXPECT_FALSE(mStorage->contains("kept"));
  EXPECT_EQ(mStorage->getSizeMB(), 0);
  Error found = Error::kUnknown;
  StorageIdentifier answeredFor;
  onIO([&] {
    mStorage->findObject(StorageIdentifier("kept"),
                         [&](const StorageIdentifier& identifier, const Error& error) {
                           answeredFor = identifier;
                           found = error;
                         });
  });
  EXPECT_EQ(found, Error::kFileReadFailed);
  // The callback is still given the key that was asked for, unlike a lookup without a match, which
  // answers with an asterisk.
  EXPECT_EQ(answeredFor.getKey(), "kept");
}

TEST_F(LocalStorageOperationsTest, FolderRemovedUnderAnOpenStore) {
  fs::remove_all(mFolder);
  LogCapture capture;
  // This key was never written, so a plain lookup would answer kContentNotFound. kFileReadFailed
  // shows that the loss of the folder is noticed and takes precedence.
  EXPECT_EQ(read(*mStorage, "kept").second, Error::kFileReadFailed);
  EXPECT_EQ(capture.containing("Database no longer exists at " + mFolder.string()).size(), 1u);
}

TEST_F(LocalStorageOperationsTest, StoreThatNeverOpenedRefusesWork) {
  // Constructed but never opened: it has to behave like a closed store and not touch a database it
  // does not have.
  auto failed = std::make_shared<LocalStorage>(mTemp / "never");
  EXPECT_EQ(read(*failed, "k").second, Error::kFileReadFailed);
  EXPECT_EQ(failed->getSizeMB(), 0);
}

TEST_F(LocalStorageOperationsTest, SizeCountsTablesAndLogsInWholeMiB) {
  ASSERT_EQ(write(*mStorage, "key", std::string(100, 'x')), Error::kNoError);
  ASSERT_EQ(write(*mStorage, "a.b.1", std::string(3 << 20, 'x')), Error::kNoError);
  uint64_t bytes = 0;
  Filesystem::getDatabaseSize(mFolder, bytes);
  ASSERT_GT(bytes, 0u);
  ASSERT_LT(bytes, 1u << 20);  // the segment file does not count
  // The size is rounded up: the database files hold more than nothing but less than 1 MiB, and the
  // answer is 1. Counting the 3 MiB segment as well would give at least 3.
  EXPECT_EQ(mStorage->getSizeMB(), 1);
}

TEST_F(LocalStorageOperationsTest, FindObjectMatchesTheWholeKey) {
  ASSERT_EQ(write(*mStorage, "Nevrin.Metrics.Flex10", "x"), Error::kNoError);
  // Looks up one key on the IO thread and returns the answer as a pair. The callback writes into a
  // local variable, so it has to have run before onIO returns.
  auto find = [&](const std::string& key) {
    std::pair<std::string, Error> answer{"<none>", Error::kUnknown};
    onIO([&] {
      mStorage->findObject(StorageIdentifier(key),
                           [&](const StorageIdentifier& identifier, const Error& error) {
                             answer = {identifier.getKey(), error};
                           });
    });
    return answer;
  };
  EXPECT_EQ(find("Nevrin.Metrics.Flex10"),
            std::make_pair(std::string("Nevrin.Metrics.Flex10"), Error(Error::kNoError)));
  // Flex1 is a prefix of the stored Flex10, so a lookup that stops at the first key beginning with
  // the text would wrongly report a match.
  EXPECT_EQ(find("Nevrin.Metrics.Flex1"),
            std::make_pair(std::string("*"), Error(Error::kContentNotFound)));
  EXPECT_EQ(find("Zzz"), std::make_pair(std::string("*"), Error(Error::kContentNotFound)));
}

TEST_F(LocalStorageOperationsTest, ObjectFamilyNamesTheKeyInItsAnswers) {
  std::string storedFor;
  Error stored = Error::kUnknown;
  std::string readFor;
  std::string readValue;
  Error readError = Error::kUnknown;
  onIO([&] {
    // The value starts with NUL and has its length given as 8, so a store that treated values as C
    // strings would lose all of it.
    mStorage->setObject("A.B.C", std::string("\0archive", 8),
                        [&](const StorageIdentifier& identifier, const Error& error) {
                          storedFor = identifier.getKey();
                          stored = error;
                        });
    mStorage->getObject("A.B.C", [&](const StorageItem& item, const Error& error) {
      readFor = item.identifier.getKey();
      readValue = item.value;
      readError = error;
    });
  });
  EXPECT_EQ(storedFor, "A.B.C");
  EXPECT_EQ(stored, Error::kNoError);
  EXPECT_EQ(readFor, "A.B.C");
  EXPECT_EQ(readValue, std::string("\0archive", 8));
  EXPECT_EQ(readError, Error::kNoError);

  onIO([&] {
    // The variables still hold the first answer, so the checks below also show that a missing key
    // delivers its own name and an empty value.
    mStorage->getObject("Missing", [&](const StorageItem& item, const Error& error) {
      readFor = item.identifier.getKey();
      readValue = item.value;
      readError = error;
    });
  });
  EXPECT_EQ(readFor, "Missing");
  EXPECT_EQ(readValue, "");
  EXPECT_EQ(readError, Error::kContentNotFound);
}

TEST_F(LocalStorageOperationsTest, AsynchronousFormsAnswerOnTheIOThread) {
  // Each promise blocks the test until its callback has run. That keeps the steps in order, the
  // value being stored before it is read and removed last, and keeps the captured locals alive
  // long enough.
  std::promise<Dispatcher::PoolType> stored;
  mStorage->setAsync("k", "v", [&](const std::string&, const Error& error) {
    EXPECT_EQ(error, Error::kNoError);
    stored.set_value(Dispatcher::currentPoolType());
  });
  EXPECT_EQ(stored.get_future().get(), Dispatcher::kIOThread);

  std::promise<std::string> value;
  mStorage->getAsync("k", [&](const std::string& text, const Error&) { value.set_value(text); });
  EXPECT_EQ(value.get_future().get(), "v");

  std::promise<std::string> page;
  mStorage->getKeysAsync("k", 0, -1,
                         [&](const std::string& text, const Error&) { page.set_value(text); });
  EXPECT_EQ(page.get_future().get(), R"({"keys":["k"]})");

  std::promise<Error> found;
  mStorage->findObjectAsync(
      StorageIdentifier("k"),
      [&](const StorageIdentifier&, const Error& error) { found.set_value(error); });
  EXPECT_EQ(found.get_future().get(), Error::kNoError);

  std::promise<Error> removed;
  mStorage->removeAsync("k",
                        [&](const std::string&, const Error& error) { removed.set_value(error); });
  EXPECT_EQ(removed.get_future().get(), Error::kNoError);
  EXPECT_FALSE(mStorage->contains("k"));
}

// Called on the IO thread, setAsync and getAsync finish before they return, so their callbacks
// come before the end of the task. removeAsync and findObjectAsync are queued and run after it, in
// the order they were posted.
TEST_F(LocalStorageOperationsTest, ReadsAndWritesRunInlineOnTheIOThreadRemovalsQueue) {
  std::vector<std::string> order;
  onIO([&] {
    mStorage->setAsync("k", "v", [&](const std::string&, const Error&) { order.push_back("set"); });
    mStorage->getAsync("k", [&](const std::string&, const Error&) { order.push_back("get"); });
    mStorage->removeAsync("k",
                          [&](const std::string&, const Error&) { order.push_back("remove"); });
    mStorage->findObjectAsync(StorageIdentifier("k"), [&](const StorageIdentifier&, const Error&) {
      order.push_back("find");
    });
    order.push_back("task end");
  });
  // The queued callbacks write to the local vector, so they must be finished before it is read or
  // goes out of scope.
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  EXPECT_THAT(order, ElementsAre("set", "get", "task end", "remove", "find"));
}

TEST_F(LocalStorageOperationsTest, PendingTaskKeepsTheStoreAlive) {
  test::Gate gate;
  Dispatcher::post(Dispatcher::kIOThread, gate.holdTask());
  // Once the gate's task occupies the IO thread, the calls below can only queue up. Without this
  // wait they might run before the fixture's reference is dropped, and the test would prove
  // nothing.
  ASSERT_TRUE(gate.waitEntered());
  std::promise<std::string> value;
  mStorage->setAsync("k", "v", [](const std::string&, const Error&) {});
  mStorage->getAsync("k", [&](const std::string& text, const Error&) { value.set_value(text); });
  std::weak_ptr<LocalStorage> watched = mStorage;
  mStorage.reset();
  // The fixture has let go, so what still owns the store is the queued work itself.
  EXPECT_FALSE(watched.expired());
  gate.open();
  EXPECT_EQ(value.get_future().get(), "v");
  // The value is delivered from inside the task, which may still hold its reference at that
  // moment. Draining lets it end, so the check for the store's destruction does not race with it.
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  EXPECT_TRUE(watched.expired());
}

TEST_F(LocalStorageOperationsTest, AsynchronousFormsNeedASharedOwner) {
  // A store on the stack has no shared_ptr that queued work could share. The exception comes from
  // the call itself, on the caller's thread, and not later from the IO thread.
  LocalStorage unowned(mTemp / "unowned");
  EXPECT_THROW(unowned.getAsync("k", [](const std::string&, const Error&) {}), std::bad_weak_ptr);
  EXPECT_THROW(unowned.removeObjectAsync("k", [](const StorageIdentifier&, const Error&) {}),
               std::bad_weak_ptr);
}

}  // namespace
}  // namespace plenkor
