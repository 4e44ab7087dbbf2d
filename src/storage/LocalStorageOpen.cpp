// Opening a store: its options, the open itself with its recovery, the
// free-space floor, and the open's report.
#include "storage/LocalStorage.h"

#include "config/SettingsKeys.h"
#include "core/AnyArgs.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/WeakPtrThunk.h"
#include "metrics/LocalStorageErrorEvent.h"
#include "metrics/LocalStorageInitEvent.h"
#include "metrics/Metrics.h"
#include "storage/CreationSyncFileSystem.h"
#include "storage/DiscardingLogger.h"
#include "storage/LoadTimeValues.h"
#include "storage/LocalStorageInternal.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace plenkor {

namespace fs = std::filesystem;

namespace {

bool isNoSpace(const rocksdb::Status& status) {
  return status.IsIOError() && status.subcode() == rocksdb::Status::kNoSpace;
}

}  // namespace

// ---------------------------------------------------------------------------
// Opening and recovery

rocksdb::Options LocalStorage::buildOptions() const {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.paranoid_checks = true;
  options.max_open_files = settings::kRocksdbDatabasesMaxOpenFiles.get();
  options.write_buffer_size =
      local_storage::mebibytesToBytes(settings::kRocksdbDatabasesMaxWriteSizeMB.get());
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

Error LocalStorage::makeWritable() {
  MutexLock lock(mLock);
  return makeWritableLocked();
}

Error LocalStorage::makeWritableLocked() {
  if (!mReadOnly || !mDB) return Error::kNoError;
  // The read-only handle serves until the writable one is open: a store
  // that cannot be written yet stays readable.
  std::unique_ptr<rocksdb::DB> handle;
  const rocksdb::Status status = local_storage::openDatabase(buildOptions(), mPath, handle);
  ENGINE_LOG(info) << "Database reopen for writing status " << status.ToString();
  if (!status.ok()) return describeStatus(status, mPath);
  mDB->Close();
  mDB = std::move(handle);
  mReadOnly = false;
  mRecovery.removeEmptyOldLogFiles(*mDB);
  return Error::kNoError;
}

struct LocalStorage::OpenOutcome {
  Error error;
  rocksdb::Status status;
  TimePoint start;
  bool existedBefore;
};

Error LocalStorage::open(int32_t maxOpenFiles, int32_t targetFileSizeBaseMB,
                         int32_t targetFileSizeMultiplier) {
  OpenOutcome outcome = [&] {
    MutexLock lock(mLock);
    return openLocked(maxOpenFiles, targetFileSizeBaseMB, targetFileSizeMultiplier);
  }();
  queueInitEvent(outcome.status, outcome.start, outcome.existedBefore);
  return outcome.error;
}

LocalStorage::OpenOutcome LocalStorage::openLocked(int32_t maxOpenFiles,
                                                   int32_t targetFileSizeBaseMB,
                                                   int32_t targetFileSizeMultiplier) {
  // RocksDB allows one handle per folder in a process: a store that is open
  // is closed before it opens again.
  if (mDB) closeLocked();

  const TimePoint start = std::chrono::steady_clock::now();
  ENGINE_LOG(info) << "Opening database at " << mPath.string();

  std::error_code probe;
  const bool existedBefore = fs::exists(mPath / kPointerFileName, probe);
  if (!existedBefore && mRecovery.isDeviceFull()) {
    ENGINE_LOG(error)
        << "Database status must be ok when opening. Error encountered with full disk space path: "
        << mPath.string();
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
    status = local_storage::openDatabase(options, mPath, handle);
  } else {
    // A new database holds nothing yet that a sync would protect.
    SyncFreeCreation creating;
    status = local_storage::openDatabase(options, mPath, handle);
  }
  ENGINE_LOG(info) << "Database open status " << status.ToString();
  bool readOnly = false;
  if (existedBefore && isNoSpace(status)) {
    // Opening for writing writes (a new manifest and log, the flush of the
    // last session's log): on a full volume it fails, and what is stored
    // would be locked away. Reading needs no write; writes reopen the store
    // once the volume has room again.
    status = local_storage::openDatabase(options, mPath, handle, true);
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
    return {describeStatus(status, mPath), status, start, existedBefore};
  }

  mDB = std::move(handle);
  mReadOnly = readOnly;
  mClosed = false;
  mRecovery.removeUncommittedSegmentFiles(*mDB);
  if (!readOnly) mRecovery.removeEmptyOldLogFiles(*mDB);
  mSpace.setFloorFromCapacity();
  // A configuration event being handled keeps the store alive until it
  // returns; one for a store that is gone does nothing.
  mSpace.follow([weak = weak_from_this()](const AnyArgs& values) {
    if (std::shared_ptr<LocalStorage> self = weak.lock()) self->mSpace.onDownloadConfigSet(values);
  });
  return {Error::kNoError, status, start, existedBefore};
}

// ---------------------------------------------------------------------------
// The open report

void LocalStorage::queueInitEvent(const rocksdb::Status& status, TimePoint start,
                                  bool existedBefore) {
  const TimePoint queued = std::chrono::steady_clock::now();
  auto report = makeWeakPtrThunk(weak_from_this(), &LocalStorage::postInitEvent);
  Dispatcher::dispatch(Dispatcher::kIOThread,
                       [report, folder = mPath, status, start, queued, existedBefore] {
                         report(folder, status, start, queued, existedBefore);
                       });
}

void LocalStorage::postInitEvent(const fs::path& folder, const rocksdb::Status& status,
                                 TimePoint start, TimePoint queued, bool existedBefore) {
  std::string version = kUnknownVersion;
  int64_t completedCount = -1;
  bool isOpen;
  {
    MutexLock lock(mLock);
    isOpen = status.ok() && mDB != nullptr;
  }
  if (isOpen) {
    version = checkVersion(folder.string(), existedBefore);
    completedCount = countKeysWithPrefix(kCompletedKeyWord);
  }
  Metrics::report(LocalStorageInitEvent(folder, version, completedCount, status, queued - start));
}

std::string LocalStorage::checkVersion(const std::string& folderName, bool existedBefore) {
  std::string version = kUnknownVersion;
  if (existedBefore) {
    readValue(kVersionKey, [&](const std::string& value, const Error& error) {
      if (!error.isError()) {
        ENGINE_LOG(info) << "Opening database at " << folderName << " with version " << value;
        version = value;
      } else {
        ENGINE_LOG(info) << "Opening database at " << folderName << " with unknown version";
      }
    });
  } else {
    set(kVersionKey, kCurrentVersion, [&](const std::string& text, const Error& error) {
      if (!error.isError()) {
        ENGINE_LOG(info) << "Creating database at " << folderName << " with version "
                         << kCurrentVersion;
        version = kCurrentVersion;
      } else {
        ENGINE_LOG(error) << "Failed to write version info after creating db version: " << text
                          << "at " << folderName;
        version = text;
      }
    });
  }
  return version;
}

int64_t LocalStorage::countKeysWithPrefix(const std::string& prefix) {
  MutexLock lock(mLock);
  if (!mDB) return -1;
  int64_t count = 0;
  std::unique_ptr<rocksdb::Iterator> it(mDB->NewIterator(local_storage::scanOptions()));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) ++count;
  return count;
}

}  // namespace plenkor
