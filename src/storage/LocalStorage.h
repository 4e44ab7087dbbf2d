// One persistent key-value store in one folder: a RocksDB database, with the
// values of segment keys kept as plain files beside it.
#pragma once

#include "core/Error.h"
#include "core/ThreadSafety.h"
#include "storage/LocalStorageCallbacks.h"
#include "storage/LocalStorageDatabase.h"
#include "storage/LocalStorageOpenReport.h"
#include "storage/LocalStorageReader.h"
#include "storage/LocalStorageSegments.h"
#include "storage/LocalStorageSpaceGuard.h"
#include "storage/LocalStorageWriter.h"
#include "storage/StorageIdentifier.h"
#include "storage/StorageItem.h"
#include "storage/VolumeSpace.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rocksdb {
class Status;
}  // namespace rocksdb

namespace plenkor {

// Every persistent store of the engine is one of these: the download stores,
// and the store under each persisted object. Always made with make_shared:
// the asynchronous operations keep the storage alive through a shared
// reference to it (on an object no shared pointer owns they throw
// std::bad_weak_ptr).
//
// A key of the form word "." word "." number (a segment key, for example
// T0042.HD48.12) keeps its value in the file <folder>/<xx>/<key>, where xx is
// a hash of the key; the database holds the key with an empty value. The 256
// folders 00 to ff are made by the owner of a store that holds segment keys,
// never by the storage.
//
// Open, close and destroy may be called on any thread. The value operations
// belong on the IO thread; their asynchronous forms move there and answer
// there. Failures are answered as Error values, never thrown.
//
// The store owns its jobs and wires them; its operations forward to them:
// the database with its lock, open and close (LocalStorageDatabase), reads
// (LocalStorageReader), writes and removals (LocalStorageWriter), segment
// files (LocalStorageSegments), the free-space floor (LocalStorageSpaceGuard)
// and the open's report (LocalStorageOpenReport).
class LocalStorage : public std::enable_shared_from_this<LocalStorage> {
 public:
  // (value or empty text, error); kNoError marks success.
  using Callback = local_storage::Callback;
  using IdentifierCallback = local_storage::IdentifierCallback;
  using ItemCallback = local_storage::ItemCallback;

  static constexpr char kVersionKey[] = "ZARNEL_DB_VERSION";
  static constexpr char kCurrentVersion[] = "1";
  static constexpr char kUnknownVersion[] = "-1";
  // RocksDB's pointer to the current manifest.
  static constexpr char kPointerFileName[] = "CURRENT";
  // Immediate repeats of an operation that RocksDB asks to try again, before
  // its status is answered as it stands.
  static constexpr int kMaxTryAgainRepeats = 10;

  // writeBufferLimitBytes bounds the memory the database keeps for writes
  // not yet in its files, below the store-wide setting: a store that holds
  // little needs no more than that. 0 leaves the setting alone. Every
  // free-space question goes to `volume`, which must outlive the store.
  explicit LocalStorage(const std::filesystem::path& folder, uint64_t writeBufferLimitBytes = 0,
                        const VolumeSpace& volume = VolumeSpace::system());
  // The write buffer of a store of a few records (a subscription, the
  // licences' list): more would be memory no write fills.
  static constexpr uint64_t kSmallStoreWriteBufferBytes = 1024 * 1024;
  ~LocalStorage();
  LocalStorage(const LocalStorage&) = delete;
  LocalStorage& operator=(const LocalStorage&) = delete;

  // Opens the database, creating it when missing, and recovers a damaged one
  // (earlier manifests first, then an emptied folder). A positive argument
  // overrides the corresponding setting. An open store is closed first, so
  // open may be called again. The open is reported to metrics from the IO
  // thread.
  Error open(int32_t maxOpenFiles = 0, int32_t targetFileSizeBaseMB = 0,
             int32_t targetFileSizeMultiplier = 0) PLENKOR_EXCLUDES(mDatabase.lock());
  void close() PLENKOR_EXCLUDES(mDatabase.lock()) { mDatabase.close(); }
  // Writes what the store holds in its write buffer out to its files, so
  // that a store whose values are rewritten often keeps little in memory.
  Error flushWriteBuffer() PLENKOR_EXCLUDES(mDatabase.lock()) {
    return mDatabase.flushWriteBuffer();
  }
  // Closes and deletes the database; answers once, before it returns, with
  // the folder as UTF-8 text (empty when nothing was destroyed).
  void destroy(const Callback& callback) PLENKOR_EXCLUDES(mDatabase.lock());

  std::filesystem::path getPath() const { return mPath; }

  // The engine's error for a RocksDB status.
  static Error describeStatus(const rocksdb::Status& status, const std::filesystem::path& folder) {
    return LocalStorageDatabase::describeStatus(status, folder);
  }
  // True when the handle is missing (logged at error).
  // False, with an error line, when the folder is gone.
  static bool databaseExists(const std::filesystem::path& folder) {
    return LocalStorageDatabase::databaseExists(folder);
  }
  // Whether a database was ever made in the folder (its manifest pointer is
  // there); quiet.
  static bool holdsDatabase(const std::filesystem::path& folder) {
    return LocalStorageDatabase::holdsDatabase(folder);
  }

  // Plain values.
  void getAsync(const std::string& key, Callback callback);
  void readValue(const std::string& key, const Callback& callback) {
    mReader.readValue(key, callback);
  }
  // A segment key's bytes, checked against what was stored: bytes cut,
  // emptied or changed on disk answer kFileReadFailed, a missing file
  // kContentNotFound. `expectedLength`, when not 0, is the length its owner
  // knows the bytes to have; it checks an older store's segment, which holds
  // no seal, and that segment is sealed once it is found right.
  void getSegmentAsync(const std::string& key, uint64_t expectedLength, Callback callback);
  // A value as a copy of it takes it (a merge into another store): a
  // segment is checked against its seal or, for an older store's segment
  // with no seal and no known length, refused as kFileReadFailed unless it
  // is whole ISO BMFF boxes with media data; other keys as getAsync.
  void getPartAsync(const std::string& key, Callback callback);
  void setAsync(const std::string& key, const std::string& value, Callback callback);
  void set(const std::string& key, const std::string& value, const Callback& callback) {
    mWriter.set(key, value, callback);
  }
  // Deletes every key that begins with the prefix, and the files of segment
  // keys. An empty prefix is refused with kBadRequest.
  void removeAsync(const std::string& prefix, Callback callback);
  void removeWithPrefix(const std::string& prefix, const Callback& callback) {
    mWriter.removeWithPrefixes({prefix}, callback);
  }
  // The entries of every prefix go in one write: all of them or none.
  void removeAsync(const std::vector<std::string>& prefixes, Callback callback);
  void removeWithPrefixes(const std::vector<std::string>& prefixes, const Callback& callback) {
    mWriter.removeWithPrefixes(prefixes, callback);
  }
  void getKeysAsync(const std::string& prefix, int32_t first, int32_t end, Callback callback);
  // Deletes every key the predicate picks, and the files of segment keys;
  // runs on the caller's thread, for the owner of a store it has just opened.
  // The predicate is asked under the store's lock: it must not call the store.
  Error removeKeysWhere(const std::function<bool(const std::string&)>& unwanted)
      PLENKOR_EXCLUDES(mDatabase.lock()) {
    return mWriter.removeKeysWhere(unwanted);
  }
  // {"keys":[...]}: the keys with the prefix at positions first to end - 1
  // among them, in key order; a negative end means no end. The text is left
  // untouched when the database cannot be read at all.
  Error getKeysPage(std::string& page, const std::string& prefix, int32_t first, int32_t end)
      PLENKOR_EXCLUDES(mDatabase.lock()) {
    return mReader.getKeysPage(page, prefix, first, end);
  }
  // The "keys" of a page; empty for a text that is no page.
  static std::vector<std::string> getKeys(const std::string& page) {
    return LocalStorageReader::getKeys(page);
  }
  bool contains(const std::string& key) PLENKOR_EXCLUDES(mDatabase.lock()) {
    return mReader.contains(key);
  }
  // The first segment key with the prefix whose file is missing or cut to
  // another length than was stored, or, with `readBytes`, holds other bytes
  // than were stored; none when all are whole. Any thread.
  std::optional<std::string> findDamagedSegment(const std::string& prefix, bool readBytes)
      PLENKOR_EXCLUDES(mDatabase.lock()) {
    return mReader.findDamagedSegment(prefix, readBytes);
  }
  // Size of the database's table and log files in whole MiB, rounded up.
  int64_t getSizeMB() PLENKOR_EXCLUDES(mDatabase.lock()) { return mReader.getSizeMB(); }

  // Values of persisted objects: the answers name the key as an identifier.
  void getObjectAsync(const std::string& key, ItemCallback callback);
  void getObject(const std::string& key, const ItemCallback& callback) {
    mReader.getObject(key, callback);
  }
  void setObjectAsync(const std::string& key, const std::string& value,
                      IdentifierCallback callback);
  void setObject(const std::string& key, const std::string& value,
                 const IdentifierCallback& callback) {
    mWriter.setObject(key, value, callback);
  }
  void removeObjectAsync(const std::string& prefix, IdentifierCallback callback);
  void removeObject(const std::string& prefix, const IdentifierCallback& callback) {
    mWriter.removeObject(prefix, callback);
  }
  void findObjectAsync(const StorageIdentifier& identifier, IdentifierCallback callback);
  void findObject(const StorageIdentifier& identifier, const IdentifierCallback& callback)
      PLENKOR_EXCLUDES(mDatabase.lock()) {
    mReader.findObject(identifier, callback);
  }

  // word "." word "." digits, word characters being ASCII letters, digits and
  // the underscore.
  static bool isSegmentKey(const std::string& key) {
    return LocalStorageSegments::isSegmentKey(key);
  }
  std::filesystem::path segmentFilePath(const std::string& key) const {
    return mSegments.filePath(key);
  }

  // kStorageFull when writing the key and value would leave no more than the
  // free-space floor available on the volume.
  Error checkWriteSpace(const std::string& key, const std::string& value) {
    return mWriter.checkWriteSpace(key, value);
  }

 private:
  using TimePoint = LocalStorageDatabase::TimePoint;

  // The store's lock is its database's (mDatabase.lock()), a plain lock: no
  // step taken under it calls back into the store (the open report is
  // queued after it is released, since on the IO thread it runs at once and
  // reads and writes the store).
  void queueInitEvent(const rocksdb::Status& status, TimePoint start, bool existedBefore);
  // IO thread: a segment read found damaged, or whole again, is recorded in
  // its seal, so that the size-only look of findDamagedSegment knows it.
  void recordWhatWasFound(const std::string& key, const LocalStorageReader::SegmentRead& read);

  const std::filesystem::path mPath;
  LocalStorageSegments mSegments;
  LocalStorageSpaceGuard mSpace;
  LocalStorageDatabase mDatabase;
  LocalStorageReader mReader;
  LocalStorageWriter mWriter;
  LocalStorageOpenReport mOpenReport;
};

}  // namespace plenkor
