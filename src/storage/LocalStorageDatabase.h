// The database of one store: the RocksDB handle and the lock that guards it,
// whether the store is closed and whether the handle is read-only, the
// options it opens with, and the steps that open (with its recovery), close,
// write out, destroy and reopen it for writing. The store's other jobs take
// its lock through lock() for their own steps on the handle.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "core/ThreadSafety.h"
#include "storage/LocalStorageRecovery.h"
#include "storage/VolumeSpace.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace rocksdb {
class DB;
class Status;
struct Options;
}  // namespace rocksdb

namespace plenkor {

class LocalStorageDatabase {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // What an open answers, and what its report (sent once the lock is
  // released) says; defined in LocalStorageInternal.h.
  struct OpenOutcome;

  // writeBufferLimitBytes: as LocalStorage's (0, the setting alone).
  // The volume must outlive this.
  LocalStorageDatabase(const std::filesystem::path& folder, uint64_t writeBufferLimitBytes,
                       const VolumeSpace& volume);
  ~LocalStorageDatabase();
  LocalStorageDatabase(const LocalStorageDatabase&) = delete;
  LocalStorageDatabase& operator=(const LocalStorageDatabase&) = delete;

  // The lock, for a MutexLock that the lock-rule check follows into the
  // steps below that need it held. A plain lock: no step taken under it calls
  // back into the store.
  Mutex& lock() const PLENKOR_THREAD_ANNOTATION(lock_returned(mLock)) { return mLock; }
  // Null when the store is closed or never opened.
  rocksdb::DB* handleLocked() const PLENKOR_REQUIRES(mLock) { return mDB.get(); }
  // True when the handle is missing (logged at error).
  bool checkDatabaseLocked() const PLENKOR_REQUIRES(mLock);
  bool isClosed() const { return mClosed; }
  // Folder present and not closed; the common first test of the value
  // operations.
  bool isUsable() const;

  // Opens the database, creating it when missing, and recovers a damaged one
  // (earlier manifests first, then an emptied folder). An open store is
  // closed first.
  OpenOutcome openLocked(int32_t maxOpenFiles, int32_t targetFileSizeBaseMB,
                         int32_t targetFileSizeMultiplier) PLENKOR_REQUIRES(mLock);
  void close() PLENKOR_EXCLUDES(mLock);
  void closeLocked() PLENKOR_REQUIRES(mLock);
  Error flushWriteBuffer() PLENKOR_EXCLUDES(mLock);
  // Closes and deletes the database.
  Error destroy() PLENKOR_EXCLUDES(mLock);
  // A store opened read-only (a full volume) reopens for writing; the error
  // when it cannot yet.
  Error makeWritable() PLENKOR_EXCLUDES(mLock);
  Error makeWritableLocked() PLENKOR_REQUIRES(mLock);

  // The engine's error for a RocksDB status.
  static Error describeStatus(const rocksdb::Status& status, const std::filesystem::path& folder);
  // False, with an error line, when the folder is gone.
  static bool databaseExists(const std::filesystem::path& folder);
  // Whether a database was ever made in the folder; quiet.
  static bool holdsDatabase(const std::filesystem::path& folder);

 private:
  // Every option of the stores, with the arguments of the last open.
  rocksdb::Options buildOptions() const PLENKOR_REQUIRES(mLock);

  mutable Mutex mLock;
  std::unique_ptr<rocksdb::DB> mDB PLENKOR_GUARDED_BY(mLock);
  // mDB was opened read-only: the volume was full when the store opened.
  bool mReadOnly PLENKOR_GUARDED_BY(mLock) = false;
  std::array<int32_t, 3> mOpenArguments PLENKOR_GUARDED_BY(mLock){};
  std::atomic<bool> mClosed{true};
  const std::filesystem::path mFolder;
  const uint64_t mWriteBufferLimit;
  LocalStorageRecovery mRecovery PLENKOR_GUARDED_BY(mLock);
};

}  // namespace plenkor
