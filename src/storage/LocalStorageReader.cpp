// Reading a store: single values and objects, key lookups, pages of keys,
// the count of keys with a prefix and the store's size.
#include "storage/LocalStorageReader.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/ThreadCheck.h"
#include "metrics/LocalStorageErrorEvent.h"
#include "metrics/Metrics.h"
#include "storage/Filesystem.h"
#include "storage/LocalStorage.h"
#include "storage/LocalStorageInternal.h"
#include "storage/LocalStorageSegments.h"
#include "storage/SegmentSeal.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace plenkor {

namespace fs = std::filesystem;

namespace {

// Answers reads from the database and, for segments, from files beside it. Single reads meet in
// readEntry, which gets the entry under the lock, releases it and, for a segment key, goes on to
// readSegmentFile to check the file's bytes against the seal in the entry. readSegment and
// readPart also return what that check learned, so a caller can update the entry. Lookups and
// prefix scans use the handle directly, keeping the lock while an iterator lives. Methods that
// assert this message must run on the IO thread.
constexpr char kGetsOnIOThread[] = "Database gets must happen on the IO thread";

}  // namespace

// The folder is copied, but the database and the segments are kept by reference and must outlive
// the reader.
LocalStorageReader::LocalStorageReader(const fs::path& folder, LocalStorageDatabase& database,
                                       LocalStorageSegments& segments)
    : mFolder(folder), mDatabase(database), mSegments(segments) {}

// Returns the value with its error, the value being empty on failure. A null facts means the
// caller has no use for what the seal check finds; expectedLength matters only for a segment whose
// entry has no seal.
std::pair<std::string, Error> LocalStorageReader::readEntry(const std::string& key,
                                                            uint64_t expectedLength,
                                                            SegmentRead* facts) {
  if (!mDatabase.isUsable()) return {std::string(), Error::kFileReadFailed};

  // For a segment the database entry is the commit mark, written after its
  // file: a file without one belongs to a write that never finished.
  const bool segment = LocalStorageSegments::isSegmentKey(key);
  // The lock is taken anew on each turn, so other threads get in between repeats and a shutdown is
  // noticed. attempt starts at 0, so a limit of 3 would allow four gets in all.
  for (int attempt = 0;; ++attempt) {
    rocksdb::Status status;
    std::string value;
    {
      MutexLock lock(mDatabase.lock());
      // A true answer means the handle must not be used; it is checked under the same lock as the
      // get, so the handle cannot change in between.
      if (mDatabase.checkDatabaseLocked()) return {std::string(), Error::kShutdownInProgress};
      status = mDatabase.handleLocked()->Get(rocksdb::ReadOptions(), key, &value);
    }
    if (status.ok()) {
      // For a segment, value is only the entry with the seal; the bytes are read from the file,
      // with the lock already released.
      if (segment) return readSegmentFile(key, value, expectedLength, facts);
      ENGINE_LOG(debug) << "db->get succeeded for " << key << " stored in database "
                        << mFolder.string();
      return {std::move(value), Error::kNoError};
    }
    if (status.IsTryAgain() && attempt < LocalStorage::kMaxTryAgainRepeats) continue;
    const Error error = LocalStorageDatabase::describeStatus(status, mFolder);
    ENGINE_LOG(info) << "db->get() failed for " << key << " with error " << error
                     << " stored in database " << mFolder.string();
    return {std::string(), error};
  }
}

// Checks the file by the strongest means there is: the seal if the entry parses as one, else the
// expected length, else nothing. It only notes findings in facts and leaves the entry as it is.
std::pair<std::string, Error> LocalStorageReader::readSegmentFile(const std::string& key,
                                                                  const std::string& entry,
                                                                  uint64_t expectedLength,
                                                                  SegmentRead* facts) {
  const std::optional<SegmentSeal> seal = SegmentSeal::parse(entry);
  std::pair<std::string, Error> file = mSegments.read(key);
  const uint64_t length = seal ? seal->length() : expectedLength;
  if (file.second.isError()) {
    // A file that is there but gives no bytes, where bytes were stored, is
    // as damaged as a cut one; a missing file keeps its own answer.
    std::error_code probe;
    // With a length of 0 nothing says bytes were stored, so the read's own error is passed on.
    if (length > 0 && fs::exists(mSegments.filePath(key), probe)) {
      logDamagedSegment(key, 0, length);
      return {std::string(), Error::kFileReadFailed};
    }
    return file;
  }
  // Without a seal, 900 bytes found where 1000 were expected is damage, while an expected length
  // of 0 lets any size through.
  if (seal ? !seal->matches(file.first)
           : (expectedLength > 0 && file.first.size() != expectedLength)) {
    logDamagedSegment(key, file.first.size(), length);
    // Only a seal not yet marked is handed back, so damage already recorded is not recorded again
    // on every read.
    if (seal && !seal->damaged() && facts) facts->newlyDamaged = seal->markedDamaged();
    return {std::string(), Error::kFileReadFailed};
  }
  // Set only after a successful read, so an unsealed file that failed to read leaves it false.
  if (!seal && facts) facts->unsealed = true;
  // Bytes made whole again by hand: the mark no longer holds.
  if (seal && seal->damaged() && facts) facts->healed = SegmentSeal::of(file.first);
  return file;
}

void LocalStorageReader::logDamagedSegment(const std::string& key, uint64_t found,
                                           uint64_t stored) const {
  ENGINE_LOG(error) << "Stored segment " << key << " in database " << mFolder.string()
                    << " is damaged: its file holds " << found << " bytes that are not the "
                    << stored << " bytes stored";
}

// Bytes and error come from the returned pair, and the seal's findings through the pointer. For a
// key that is no segment key those findings keep their defaults.
LocalStorageReader::SegmentRead LocalStorageReader::readSegment(const std::string& key,
                                                                uint64_t expectedLength) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kGetsOnIOThread);
  SegmentRead read;
  std::pair<std::string, Error> entry = readEntry(key, expectedLength, &read);
  read.bytes = std::move(entry.first);
  read.error = entry.second;
  return read;
}

// Asks with length 0, so an unsealed segment arrives unchecked and is judged here by its content;
// sealed ones were already checked against their seal.
LocalStorageReader::SegmentRead LocalStorageReader::readPart(const std::string& key) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kGetsOnIOThread);
  SegmentRead read = readSegment(key, 0);
  if (!LocalStorageSegments::isSegmentKey(key)) return read;
  // An older store's fragment has no seal, and a copy knows no length: an
  // emptied file (no stored fragment is empty) or bytes that are not whole
  // boxes with media data (a file cut short) are not what was stored.
  std::error_code probe;
  // Tells an emptied file from a missing one, which keeps its not-found answer. file_size resets
  // probe, so probe is tested last.
  const bool emptied = read.error == Error::kContentNotFound &&
                       fs::exists(mSegments.filePath(key), probe) &&
                       fs::file_size(mSegments.filePath(key), probe) == 0 && !probe;
  const bool cut = read.unsealed && !read.error.isError() &&
                   !LocalStorageSegments::holdsWholeFragment(read.bytes);
  if (emptied || cut) {
    ENGINE_LOG(error) << "Stored segment " << key << " in database " << mFolder.string()
                      << " is damaged: its file holds " << read.bytes.size()
                      << " bytes that are no whole fragment";
    // The cut bytes are dropped so that a refused part never carries data beside its error.
    read.bytes.clear();
    read.error = Error::kFileReadFailed;
  }
  return read;
}

// The callback runs once, before this returns and with the lock released, so it may read from the
// store again.
void LocalStorageReader::readValue(const std::string& key,
                                   const local_storage::Callback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kGetsOnIOThread);
  const std::pair<std::string, Error> entry = readEntry(key);
  callback(entry.first, entry.second);
}

// On failure the item still carries its key, with an empty value, so the callback must look at the
// error first.
void LocalStorageReader::getObject(const std::string& key,
                                   const local_storage::ItemCallback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kGetsOnIOThread);
  std::pair<std::string, Error> entry = readEntry(key);
  callback(StorageItem(StorageIdentifier(key), std::move(entry.first)), entry.second);
}

// Looks at the entry alone: for a segment, true says that its write was committed, not that its
// file is there or whole.
bool LocalStorageReader::contains(const std::string& key) {
  if (!mDatabase.isUsable()) return false;
  rocksdb::Status status;
  {
    MutexLock lock(mDatabase.lock());
    if (mDatabase.checkDatabaseLocked()) return false;
    std::string value;
    status = mDatabase.handleLocked()->Get(rocksdb::ReadOptions(), key, &value);
  }
  if (status.ok()) return true;
  // A missing key is an ordinary answer and stays out of metrics. Other failures are reported, yet
  // also return false, so false does not prove that the key is absent.
  if (status.IsNotFound()) {
    ENGINE_LOG(trace) << "Could not find the key " << key << " in the database";
    return false;
  }
  ENGINE_LOG(trace) << "Error getting value for " << key
                    << " in the database. Status: " << status.ToString();
  Metrics::report(LocalStorageErrorEvent("getFailure", status));
  return false;
}

void LocalStorageReader::findObject(const StorageIdentifier& identifier,
                                    const local_storage::IdentifierCallback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kGetsOnIOThread);
  if (!mDatabase.isUsable()) {
    callback(identifier, Error::kFileReadFailed);
    return;
  }
  // The outcome is kept in these flags so that the callback runs after the lock is released.
  bool hasDatabase = false;
  bool found = false;
  {
    MutexLock lock(mDatabase.lock());
    hasDatabase = !mDatabase.checkDatabaseLocked();
    if (hasDatabase) {
      const std::string key = identifier.getKey();
      std::unique_ptr<rocksdb::Iterator> it(
          mDatabase.handleLocked()->NewIterator(rocksdb::ReadOptions()));
      // Seek stops at the first key not below the one asked for: with only "a" and "c" stored,
      // seeking "b" lands on "c", hence the comparison.
      it->Seek(key);
      found = it->Valid() && it->key() == rocksdb::Slice(key);
    }
  }
  if (!hasDatabase) {
    callback(StorageIdentifier(), Error::kEngineNotInitialized);
  } else if (found) {
    callback(identifier, Error::kNoError);
  } else {
    callback(StorageIdentifier(), Error::kContentNotFound);
  }
}

// Walks the prefix from its start on each call, so later pages cost more: for first 10 and end 20
// it steps over ten keys and writes the next ten.
Error LocalStorageReader::getKeysPage(std::string& page, const std::string& prefix, int32_t first,
                                      int32_t end) {
  if (!mDatabase.isUsable()) return Error::kFileReadFailed;
  rocksdb::Status status;
  {
    MutexLock lock(mDatabase.lock());
    if (mDatabase.checkDatabaseLocked()) return Error::kShutdownInProgress;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("keys");
    writer.StartArray();
    std::unique_ptr<rocksdb::Iterator> it(
        mDatabase.handleLocked()->NewIterator(local_storage::scanOptions()));
    int64_t index = 0;
    // The test is for equality, so a negative end is never met and the page runs to the last key
    // with the prefix.
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix) && index != end;
         it->Next(), ++index) {
      if (index >= first) {
        const rocksdb::Slice key = it->key();
        // The size is passed along because a slice is not null-terminated.
        writer.String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
      }
    }
    writer.EndArray();
    writer.EndObject();
    page.assign(buffer.GetString(), buffer.GetSize());
    // The loop ends the same way after the last key and after a failed read; only the iterator's
    // status tells them apart.
    status = it->status();
  }
  if (status.ok()) return Error::kNoError;
  Metrics::report(LocalStorageErrorEvent("getFailure", status));
  return LocalStorageDatabase::describeStatus(status, mFolder);
}

// Undoes getKeysPage. Members of the array that are not strings are skipped, and text that does
// not parse gives an empty list, just as a page without keys does.
std::vector<std::string> LocalStorageReader::getKeys(const std::string& page) {
  std::vector<std::string> keys;
  rapidjson::Document document;
  document.Parse(page.data(), page.size());
  // Must come before FindMember, which may only be called on an object.
  if (document.HasParseError() || !document.IsObject()) return keys;
  const auto member = document.FindMember("keys");
  if (member == document.MemberEnd() || !member->value.IsArray()) return keys;
  for (const rapidjson::Value& key : member->value.GetArray()) {
    if (key.IsString()) keys.emplace_back(key.GetString(), key.GetStringLength());
  }
  return keys;
}

// The lock covers only the look at the handle; measuring the folder can take long and runs without
// it.
int64_t LocalStorageReader::getSizeMB() {
  {
    MutexLock lock(mDatabase.lock());
    if (!mDatabase.handleLocked()) return 0;
  }
  std::error_code probe;
  if (!fs::exists(mFolder, probe)) return 0;
  uint64_t bytes = 0;
  Filesystem::getDatabaseSize(mFolder, bytes);
  ENGINE_LOG(trace) << "LocalStorage size bytes: " << bytes;
  // Rounds up, so 1 byte gives 1, exactly 1 MiB gives 1 and one byte more gives 2. Adding the
  // remainder's 1 after the division cannot overflow.
  return static_cast<int64_t>(bytes / local_storage::kMiB +
                              (bytes % local_storage::kMiB != 0 ? 1 : 0));
}

// Works in two passes: the entries are copied under the lock, then the files are checked in key
// order until the first bad one. A file may change between the passes.
std::optional<std::string> LocalStorageReader::findDamagedSegment(const std::string& prefix,
                                                                  bool readBytes) {
  if (!mDatabase.isUsable()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> entries;
  {
    MutexLock lock(mDatabase.lock());
    if (mDatabase.checkDatabaseLocked()) return std::nullopt;
    std::unique_ptr<rocksdb::Iterator> it(
        mDatabase.handleLocked()->NewIterator(local_storage::scanOptions()));
    // Keys are sorted, so those with the prefix lie together and the first other key ends the
    // scan. Key and value are copied because their slices hold only until Next.
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
      std::string key = it->key().ToString();
      if (LocalStorageSegments::isSegmentKey(key))
        entries.emplace_back(key, it->value().ToString());
    }
    if (!it->status().ok()) return std::nullopt;
  }
  // The files are looked at once the lock is released.
  for (const auto& [key, entry] : entries) {
    std::error_code error;
    const uint64_t size = fs::file_size(mSegments.filePath(key), error);
    const std::optional<SegmentSeal> seal = SegmentSeal::parse(entry);
    // A missing file sets error. A seal of 500 bytes over a file of 480 is damage, and so is a
    // seal already marked, whatever the size.
    if (error || (seal ? size != seal->length() || seal->damaged() : size == 0)) return key;
    // Unsealed entries have nothing to compare bytes with, and for a sealed length of 0 the size
    // check has said it all.
    if (readBytes && seal && seal->length() > 0) {
      const std::pair<std::string, Error> file = mSegments.read(key);
      if (file.second.isError() || !seal->matches(file.first)) return key;
    }
  }
  return std::nullopt;
}

// The lock is held for the whole count, so a large prefix keeps other users of the database
// waiting. The iterator, declared after the lock, is destroyed before the lock is released.
int64_t LocalStorageReader::countKeysWithPrefix(const std::string& prefix) {
  MutexLock lock(mDatabase.lock());
  if (!mDatabase.handleLocked()) return -1;
  int64_t count = 0;
  std::unique_ptr<rocksdb::Iterator> it(
      mDatabase.handleLocked()->NewIterator(local_storage::scanOptions()));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) ++count;
  return count;
}

}  // namespace plenkor
