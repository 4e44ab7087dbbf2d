// A store's database: its options, the open with its recovery, closing,
// writing out, destroying, reopening for writing, and the status it answers.
#include "storage/LocalStorageDatabase.h"

#include "config/SettingsKeys.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "metrics/LocalStorageErrorEvent.h"
#include "metrics/Metrics.h"
#include "storage/CreationSyncFileSystem.h"
#include "storage/DiscardingLogger.h"
#include "storage/LocalStorage.h"
#include "storage/LocalStorageInternal.h"

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

namespace plenkor {

namespace fs = std::filesystem;

namespace {

constexpr size_t kFileWriteBufferBytes = 64 * 1024;

bool isNoSpace(const rocksdb::Status& status) {
  return status.IsIOError() && status.subcode() == rocksdb::Status::kNoSpace;
}

}  // namespace

LocalStorageDatabase::LocalStorageDatabase(const fs::path& folder, uint64_t writeBufferLimitBytes,
                                           const VolumeSpace& volume)
    : mFolder(folder), mWriteBufferLimit(writeBufferLimitBytes), mRecovery(folder, volume) {}

LocalStorageDatabase::~LocalStorageDatabase() = default;

// ---------------------------------------------------------------------------
// Opening

rocksdb::Options LocalStorageDatabase::buildOptions() const {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.paranoid_checks = true;
  options.max_open_files = settings::kRocksdbDatabasesMaxOpenFiles.get();
  options.write_buffer_size =
      local_storage::mebibytesToBytes(settings::kRocksdbDatabasesMaxWriteSizeMB.get());
  if (mWriteBufferLimit > 0 && mWriteBufferLimit < options.write_buffer_size)
    options.write_buffer_size = mWriteBufferLimit;
  options.target_file_size_base =
      local_storage::mebibytesToBytes(settings::kRocksdbDatabasesTargetFileSizeBaseMB.get());
  options.target_file_size_multiplier = settings::kRocksdbDatabasesTargetFileSizeMultiplier.get();
  options.info_log = std::make_shared<DiscardingLogger>();
  options.keep_log_file_num =
      std::max<int32_t>(0, settings::kRocksdbDatabasesNumberOfLOGFilesToKeep.get());
  options.recycle_log_file_num =
      std::max<int32_t>(0, settings::kRocksdbDatabasesNumberOfLOGFilesToKeep.get());
  options.compression = rocksdb::kNoCompression;
  // A store on a device takes what its data takes. By default the database
  // reserves each write-ahead log ahead at about the write buffer's size and
  // each manifest at 4 MiB: space no data fills, which every writer of the
  // volume (the space guard included) sees as used. Nothing is reserved;
  // the write buffer remains a bound on memory only.
  options.allow_fallocate = false;
  options.manifest_preallocation_size = 0;
  // Each file the database writes (a table at a write-out or a compaction,
  // its log) goes through a buffer that doubles as it fills, by default up
  // to 1 MiB, before it is written. A buffer that large is taken from the
  // heap of the background thread that writes and kept there once freed, so
  // each write-out of a larger table left a long-running player bigger. A
  // store's tables are small: they are written in pieces of 64 KiB instead.
  options.writable_file_max_buffer_size = kFileWriteBufferBytes;
  // The opening thread loads the table handlers itself. By default every
  // open starts 16 threads for it, even for an empty store, and they end
  // when the open does: a player opens several stores, most of them small.
  options.max_file_opening_threads = 1;
  options.env = creationSyncEnv();
  // The arguments of the last open.
  const auto [maxOpenFiles, targetFileSizeBaseMB, targetFileSizeMultiplier] = mOpenArguments;
  if (maxOpenFiles > 0) options.max_open_files = maxOpenFiles;
  if (targetFileSizeBaseMB > 0) {
    options.target_file_size_base =
        static_cast<uint64_t>(targetFileSizeBaseMB) * local_storage::kMiB;
  }
  if (targetFileSizeMultiplier > 0) options.target_file_size_multiplier = targetFileSizeMultiplier;
  return options;
}

Error LocalStorageDatabase::makeWritable() {
  MutexLock lock(mLock);
  return makeWritableLocked();
}

Error LocalStorageDatabase::makeWritableLocked() {
  if (!mReadOnly || !mDB) return Error::kNoError;
  // The read-only handle serves until the writable one is open: a store
  // that cannot be written yet stays readable.
  std::unique_ptr<rocksdb::DB> handle;
  const rocksdb::Status status = local_storage::openDatabase(buildOptions(), mFolder, handle);
  ENGINE_LOG(info) << "Database reopen for writing status " << status.ToString();
  if (!status.ok()) return describeStatus(status, mFolder);
  mDB->Close();
  mDB = std::move(handle);
  mReadOnly = false;
  mRecovery.removeEmptyOldLogFiles(*mDB);
  return Error::kNoError;
}

LocalStorageDatabase::OpenOutcome LocalStorageDatabase::openLocked(
    int32_t maxOpenFiles, int32_t targetFileSizeBaseMB, int32_t targetFileSizeMultiplier) {
  // RocksDB allows one handle per folder in a process: a store that is open
  // is closed before it opens again.
  if (mDB) closeLocked();

  const TimePoint start = systemClock().monotonic();
  ENGINE_LOG(info) << "Opening database at " << mFolder.string();

  std::error_code probe;
  const bool existedBefore = fs::exists(mFolder / LocalStorage::kPointerFileName, probe);
  if (!existedBefore && mRecovery.isDeviceFull()) {
    // What needs the store tells the one failure that matters (a download
    // refused, naming the volume); opening it is not one.
    ENGINE_LOG(warning)
        << "Database status must be ok when opening. Error encountered with full disk space path: "
        << mFolder.string();
    return {Error::kStorageFull, rocksdb::Status::NotSupported(rocksdb::Status::kNoSpace), start,
            false};
  }

  mOpenArguments = {maxOpenFiles, targetFileSizeBaseMB, targetFileSizeMultiplier};
  rocksdb::Options options = buildOptions();
  if (maxOpenFiles > 0 || targetFileSizeBaseMB > 0 || targetFileSizeMultiplier > 0) {
    ENGINE_LOG(debug) << "kDefaultMaxOpenFiles: " << options.max_open_files;
    ENGINE_LOG(debug) << "kDefaultTargetFileSizeMultiplier: "
                      << options.target_file_size_multiplier;
    ENGINE_LOG(debug) << "kDefaultTargetFileSizeBaseMB: " << options.target_file_size_base;
  }

  std::unique_ptr<rocksdb::DB> handle;
  rocksdb::Status status;
  if (existedBefore) {
    status = local_storage::openDatabase(options, mFolder, handle);
  } else {
    // A new database holds nothing yet that a sync would protect.
    SyncFreeCreation creating;
    status = local_storage::openDatabase(options, mFolder, handle);
  }
  ENGINE_LOG(info) << "Database open status " << status.ToString();
  bool readOnly = false;
  if (existedBefore && isNoSpace(status)) {
    // Opening for writing writes (a new manifest and log, the flush of the
    // last session's log): on a full volume it fails, and what is stored
    // would be locked away. Reading needs no write; writes reopen the store
    // once the volume has room again.
    status = local_storage::openDatabase(options, mFolder, handle, true);
    ENGINE_LOG(info) << "Database read-only open status " << status.ToString();
    readOnly = status.ok();
  }

  if (status.IsCorruption()) {
    status = mRecovery.rollbackManifestPointer(options, handle);
    if (!status.ok()) status = mRecovery.emptyFolder(options, handle);
  }

  if (!status.ok()) {
    ENGINE_LOG(error) << "Database status was not open. Status: " << status.ToString();
    Metrics::report(LocalStorageErrorEvent("openFailure", status));
    handle.reset();
    mDB.reset();
    return {describeStatus(status, mFolder), status, start, existedBefore};
  }

  mDB = std::move(handle);
  mReadOnly = readOnly;
  mClosed = false;
  mRecovery.removeUncommittedSegmentFiles(*mDB);
  if (!readOnly) mRecovery.removeEmptyOldLogFiles(*mDB);
  return {Error::kNoError, status, start, existedBefore, true};
}

// ---------------------------------------------------------------------------
// Closing, destroying, status

void LocalStorageDatabase::close() {
  MutexLock lock(mLock);
  closeLocked();
}

void LocalStorageDatabase::closeLocked() {
  if (mDB && !mClosed) {
    ENGINE_LOG(info) << "Closing database at " << mFolder.string();
    const rocksdb::Status status = mDB->Close();
    ENGINE_LOG(info) << "Database closed with status: " << status.ToString();
    mDB.reset();
  }
  mReadOnly = false;
  mClosed = true;
}

Error LocalStorageDatabase::flushWriteBuffer() {
  MutexLock lock(mLock);
  if (!mDB || mClosed) return Error::kFileReadFailed;
  // A store opened read-only on a full volume holds no buffer to write out.
  if (mReadOnly) return Error::kNoError;
  const rocksdb::Status status = mDB->Flush(rocksdb::FlushOptions());
  if (!status.ok()) {
    ENGINE_LOG(warning) << "Cannot write the buffer of the database at " << mFolder.string() << ": "
                        << status.ToString();
    return describeStatus(status, mFolder);
  }
  return Error::kNoError;
}

Error LocalStorageDatabase::destroy() {
  rocksdb::Status status;
  {
    MutexLock lock(mLock);
    closeLocked();
    // Default options but for the info log, which would otherwise be created
    // in the folder that is being removed.
    rocksdb::Options options;
    options.info_log = std::make_shared<DiscardingLogger>();
    status = rocksdb::DestroyDB(mFolder.string(), options);
    ENGINE_LOG(info) << "rocksdb::DestroyDB for path " << mFolder.string() << " status was "
                     << status.ToString();
    if (status.IsTryAgain()) status = rocksdb::DestroyDB(mFolder.string(), options);
  }
  return describeStatus(status, mFolder);
}

Error LocalStorageDatabase::describeStatus(const rocksdb::Status& status, const fs::path& folder) {
  using Status = rocksdb::Status;
  if (status.code() == Status::kIOError && status.subcode() == Status::kNoSpace) {
    return Error::kStorageFull;
  }
  switch (status.code()) {
    case Status::kOk:
      return Error::kNoError;
    case Status::kNotFound:
      return Error::kContentNotFound;
    case Status::kCorruption:
      return Error::kCorruption;
    case Status::kNotSupported:
      return Error::kContentNotValid;
    case Status::kInvalidArgument:
      return Error::kBadRequest;
    case Status::kIOError:
      if (status.subcode() == Status::kLockLimit) {
        ENGINE_LOG(error) << "Too many processes are trying to access the database at once. "
                             "Database will need to be closed by all processes and reopened";
      }
      ENGINE_LOG(error)
          << "rocksbd IOError received when trying to access a file in the LocalStorage folder: "
          << folder.string();
      return Error::kFileException;
    case Status::kMergeInProgress:
    case Status::kBusy:
      if (status.subcode() == Status::kDeadlock) {
        ENGINE_LOG(error) << "Hit a deadlock. Database will need to be closed and reopened";
      }
      return Error::kContentNotAvailable;
    case Status::kIncomplete:
      return Error::kContentNotAvailable;
    case Status::kShutdownInProgress:
      return Error::kShutdownInProgress;
    case Status::kTimedOut:
    case Status::kTryAgain:
      return Error::kDownloadActionDidNotComplete;
    case Status::kAborted:
      if (status.subcode() == Status::kMemoryLimit) ENGINE_LOG(error) << "Memory limit is hit.";
      return Error::kDownloadActionDidNotComplete;
    case Status::kExpired:
      return Error::kExpired;
    case Status::kCompactionTooLarge:
      return Error::kCompactionTooLarge;
    default:
      return Error::kUnknown;
  }
}

bool LocalStorageDatabase::checkDatabaseLocked() const {
  if (mDB) return false;
  ENGINE_LOG(error) << "mDB is nullptr";
  return true;
}

bool LocalStorageDatabase::databaseExists(const fs::path& folder) {
  try {
    if (fs::exists(folder)) return true;
    ENGINE_LOG(error) << "Database no longer exists at " << folder.string();
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Received exception when checking if file exists " << folder.string()
                      << " exception: " << exception.what();
  }
  return false;
}

bool LocalStorageDatabase::holdsDatabase(const fs::path& folder) {
  std::error_code probe;
  return fs::exists(folder / LocalStorage::kPointerFileName, probe);
}

bool LocalStorageDatabase::isUsable() const { return databaseExists(mFolder) && !mClosed; }

}  // namespace plenkor
