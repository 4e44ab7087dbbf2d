// Writing a store: values and objects under the free-space guard, and the
// removal of entries by prefix or by a predicate, each in one write.
#include "storage/LocalStorageWriter.h"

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
#include "storage/LocalStorageSpaceGuard.h"
#include "storage/SegmentSeal.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>
#include <rocksdb/write_batch.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

namespace fs = std::filesystem;

namespace {

// Stores run through storeEntry: a free-space check, a database made writable, then the write
// itself. Removals scan the keys under the database's lock. A segment key's bytes live in a file
// and its entry holds only a seal, so a store writes the file before the entry and a segment
// removal drops the entry before the file; a break between the two steps does not leave a new
// entry without its file. Methods that take a callback run it before they return, with the
// database lock released again.
constexpr char kSetsOnIOThread[] = "Database sets must happen on the IO thread";
constexpr char kDeletesOnIOThread[] = "Database deletes must happen on the IO thread";

}  // namespace

LocalStorageWriter::LocalStorageWriter(const fs::path& folder, LocalStorageDatabase& database,
                                       LocalStorageSegments& segments,
                                       LocalStorageSpaceGuard& space)
    : mFolder(folder), mDatabase(database), mSegments(segments), mSpace(space) {}

// What writeValue hands to storeEntry, which needs more than the status to choose the error it
// returns.
struct LocalStorageWriter::WriteOutcome {
  rocksdb::Status status;
  // The segment file could not be written; nothing went into the database.
  bool fileFailed = false;
};

// An unusable database is answered before the volume is asked. With a floor of 100 bytes and 150
// available, a key and value of 50 bytes together are refused, since exactly the floor would be
// left; 49 bytes pass.
Error LocalStorageWriter::checkWriteSpace(const std::string& key, const std::string& value) {
  if (!mDatabase.isUsable()) return Error::kFileReadFailed;
  return mSpace.check(key, value);
}

LocalStorageWriter::WriteOutcome LocalStorageWriter::writeValue(const std::string& key,
                                                                const std::string& value) {
  // The file and the seal are finished before the lock is taken, so the lock covers only the
  // shutdown check and the Put.
  const bool segment = LocalStorageSegments::isSegmentKey(key);
  if (segment) {
    const fs::path file = mSegments.filePath(key);
    ENGINE_LOG(trace) << "Write key " << key << " to file " << file.string();
    if (!mSegments.writeFile(file, value)) {
      // Relies on writeFile restoring errno after its own logging and cleanup. A full volume
      // leaves fileFailed false, so storeEntry translates the NoSpace status; other causes become
      // kFileWrite.
      const bool full = errno == ENOSPC || errno == EDQUOT;
      return {full ? rocksdb::Status::NoSpace("Failed to write segment file", file.string())
                   : rocksdb::Status::IOError("Failed to write segment file", file.string()),
              !full};
    }
  }
  // A segment's entry holds the seal of its file, so that a read can tell
  // the bytes it finds from the bytes written.
  const std::string seal = segment ? SegmentSeal::of(value).toString() : std::string();
  MutexLock lock(mDatabase.lock());
  // Asked again under the lock, because the database may have been shut down since storeEntry made
  // it writable.
  if (mDatabase.checkDatabaseLocked()) return {rocksdb::Status::ShutdownInProgress(), false};
  // A slice only points at its bytes; seal and value both outlive the Put.
  const rocksdb::Slice stored = segment ? rocksdb::Slice(seal) : rocksdb::Slice(value);
  return {mDatabase.handleLocked()->Put(rocksdb::WriteOptions(), key, stored), false};
}

Error LocalStorageWriter::storeEntry(const std::string& key, const std::string& value,
                                     const char* successText) {
  // Only a TryAgain status is repeated, and each round checks space and writes a segment's file
  // anew. The first try is attempt 0, so a limit of 2 would allow three tries in all.
  for (int attempt = 0;; ++attempt) {
    const Error guard = checkWriteSpace(key, value);
    if (guard.isError()) return guard;
    const Error writable = mDatabase.makeWritable();
    if (writable.isError()) return writable;
    const WriteOutcome outcome = writeValue(key, value);
    if (outcome.status.ok()) {
      ENGINE_LOG(debug) << successText << key << " succeeded";
      return Error::kNoError;
    }
    if (outcome.status.IsTryAgain() && attempt < LocalStorage::kMaxTryAgainRepeats) continue;
    ENGINE_LOG(error) << "Error setting value for " << key
                      << " in the database. Status: " << outcome.status.ToString();
    Metrics::report(LocalStorageErrorEvent("setFailure", outcome.status));
    return outcome.fileFailed ? Error(Error::kFileWrite)
                              : LocalStorageDatabase::describeStatus(outcome.status, mFolder);
  }
}

void LocalStorageWriter::set(const std::string& key, const std::string& value,
                             const local_storage::Callback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kSetsOnIOThread);
  callback(std::string(), storeEntry(key, value, "db->put to set value for "));
}

// For bytes already in their file: only the entry is written, and the file is not touched.
void LocalStorageWriter::sealSegment(const std::string& key, const std::string& bytes) {
  recordSeal(key, SegmentSeal::of(bytes));
}

// Has no callback and returns nothing: a refusal or failed Put leaves the earlier entry as it was,
// and the Put is neither repeated nor reported to the metrics.
void LocalStorageWriter::recordSeal(const std::string& key, const SegmentSeal& sealed) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kSetsOnIOThread);
  const std::string seal = sealed.toString();
  // The space check counts the key and the short seal, not the segment's bytes.
  if (checkWriteSpace(key, seal).isError() || mDatabase.makeWritable().isError()) return;
  rocksdb::Status status;
  {
    MutexLock lock(mDatabase.lock());
    if (mDatabase.checkDatabaseLocked()) return;
    status = mDatabase.handleLocked()->Put(rocksdb::WriteOptions(), key, seal);
  }
  if (status.ok()) {
    ENGINE_LOG(debug) << "Sealed the stored segment " << key
                      << (sealed.damaged() ? " as damaged" : "");
  } else {
    ENGINE_LOG(info) << "Could not seal the stored segment " << key << ": " << status.ToString();
  }
}

// Differs from set in its callback, which gets the key back as an identifier.
void LocalStorageWriter::setObject(const std::string& key, const std::string& value,
                                   const local_storage::IdentifierCallback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kSetsOnIOThread);
  callback(StorageIdentifier(key), storeEntry(key, value, "db->put to set the value for "));
}

// ---------------------------------------------------------------------------
// Removals

Error LocalStorageWriter::removeEntries(const std::vector<std::string>& prefixes,
                                        bool removeSegmentFiles, const char* successText,
                                        const char* failureText) {
  if (!mDatabase.isUsable()) return Error::kFileReadFailed;
  std::string described;
  // All prefixes are checked before anything is scanned, so one empty prefix refuses the whole
  // call. An empty list deletes nothing and succeeds.
  for (const std::string& prefix : prefixes) {
    if (prefix.empty()) {
      // Every key begins with the empty text: this would wipe the store.
      ENGINE_LOG(error) << "Refusing to delete the entries of an empty prefix in the database "
                        << mFolder.string();
      return Error::kBadRequest;
    }
    described += (described.empty() ? "" : ", ") + prefix;
  }
  // Batch, key list and iterator are built afresh in each round, so a repeat works from a new
  // scan.
  for (int attempt = 0;; ++attempt) {
    rocksdb::Status status;
    {
      MutexLock lock(mDatabase.lock());
      if (mDatabase.checkDatabaseLocked()) return Error::kShutdownInProgress;
      const Error writable = mDatabase.makeWritableLocked();
      if (writable.isError()) return writable;
      // One write for every entry: a kill leaves all of them or none, never
      // a part of a track. Files go after it; one left behind belongs to no
      // entry and is cleared at the next open.
      rocksdb::WriteBatch batch;
      std::vector<std::string> segmentKeys;
      // Declared after the lock, so it is destroyed while the lock is still held; RocksDB needs
      // iterators gone before the database closes.
      std::unique_ptr<rocksdb::Iterator> it(
          mDatabase.handleLocked()->NewIterator(local_storage::scanOptions()));
      for (const std::string& prefix : prefixes) {
        // Seek lands on the first key at or after the prefix, and the loop ends at the first key
        // without it. The match is plain text: "show.1" also takes "show.10.3", so a caller that
        // means one word must end the prefix with its dot.
        for (it->Seek(prefix); status.ok() && it->Valid() && it->key().starts_with(prefix);
             it->Next()) {
          const std::string key = it->key().ToString();
          // Overlapping prefixes add the same key twice; the second delete changes nothing.
          status = batch.Delete(key);
          if (removeSegmentFiles && LocalStorageSegments::isSegmentKey(key))
            segmentKeys.push_back(key);
        }
        // A scan that broke off has not found everything.
        if (status.ok()) status = it->status();
      }
      // No matching entry means no write, and the call still succeeds.
      if (status.ok() && batch.Count() > 0)
        status = mDatabase.handleLocked()->Write(rocksdb::WriteOptions(), &batch);
      if (status.ok()) {
        for (const std::string& key : segmentKeys) Filesystem::removeFile(mSegments.filePath(key));
      }
    }
    if (status.ok()) {
      // Null from removeObject, whose successes are not logged here.
      if (successText) {
        ENGINE_LOG(debug) << successText << described << " in the database succeeded";
      }
      return Error::kNoError;
    }
    if (status.IsTryAgain() && attempt < LocalStorage::kMaxTryAgainRepeats) continue;
    ENGINE_LOG(error) << failureText << described << " in the database failed with error "
                      << status.ToString();
    Metrics::report(LocalStorageErrorEvent("removalFailure", status));
    return LocalStorageDatabase::describeStatus(status, mFolder);
  }
}

// Each picked entry is deleted by its own write, with no repeat on TryAgain: if the second of
// three deletes fails, the first stays deleted and the third is not tried. The predicate runs
// under the database lock, so a slow one holds up other users of it.
Error LocalStorageWriter::removeKeysWhere(const std::function<bool(const std::string&)>& unwanted) {
  if (!mDatabase.isUsable()) return Error::kFileReadFailed;
  rocksdb::Status status;
  {
    MutexLock lock(mDatabase.lock());
    if (mDatabase.checkDatabaseLocked()) return Error::kShutdownInProgress;
    const Error writable = mDatabase.makeWritableLocked();
    if (writable.isError()) return writable;
    std::unique_ptr<rocksdb::Iterator> it(
        mDatabase.handleLocked()->NewIterator(local_storage::scanOptions()));
    for (it->SeekToFirst(); status.ok() && it->Valid(); it->Next()) {
      const std::string key = it->key().ToString();
      if (!unwanted(key)) continue;
      status = mDatabase.handleLocked()->Delete(rocksdb::WriteOptions(), key);
      // The entry goes first: a crash in between leaves a file nobody serves.
      if (status.ok() && LocalStorageSegments::isSegmentKey(key))
        Filesystem::removeFile(mSegments.filePath(key));
    }
    // An iterator also turns invalid on a read error, so the end of the loop alone does not prove
    // that every key was seen.
    if (status.ok()) status = it->status();
  }
  if (status.ok()) return Error::kNoError;
  ENGINE_LOG(error) << "Deletion of picked entries in the database " << mFolder.string()
                    << " failed with error " << status.ToString();
  Metrics::report(LocalStorageErrorEvent("removalFailure", status));
  return LocalStorageDatabase::describeStatus(status, mFolder);
}

// Passes true, so the files of matching segment keys go with their entries.
void LocalStorageWriter::removeWithPrefixes(const std::vector<std::string>& prefixes,
                                            const local_storage::Callback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kDeletesOnIOThread);
  callback(std::string(), removeEntries(prefixes, true, "Deletion of entries beginning with ",
                                        "Deletion entry beginning with "));
}

// Passes false, so only entries are removed; the file of a matching segment key stays. The
// callback gets the prefix back as the identifier.
void LocalStorageWriter::removeObject(const std::string& prefix,
                                      const local_storage::IdentifierCallback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kDeletesOnIOThread);
  callback(StorageIdentifier(prefix),
           removeEntries({prefix}, false, nullptr, "Deletion of an entry beginning with "));
}

}  // namespace plenkor
