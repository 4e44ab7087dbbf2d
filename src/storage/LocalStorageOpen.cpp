// Opening a store: its options, the recovery of a damaged database, the
// cleanups an open makes, the free-space floor, and the open's report.
#include "storage/LocalStorage.h"

#include "config/SettingsKeys.h"
#include "core/AnyArgs.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/WeakPtrThunk.h"
#include "metrics/LocalStorageErrorEvent.h"
#include "metrics/LocalStorageInitEvent.h"
#include "metrics/Metrics.h"
#include "storage/CreationSyncFileSystem.h"
#include "storage/DiscardingLogger.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/Filesystem.h"
#include "storage/LoadTimeValues.h"
#include "storage/LocalStorageInternal.h"
#include "storage/VolumeSpace.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>
#include <rocksdb/transaction_log.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace plenkor {

namespace fs = std::filesystem;

namespace {

constexpr char kManifestPrefix[] = "MANIFEST-";
// A write-ahead log of the database: its number, then this.
constexpr char kLogSuffix[] = ".log";
constexpr uint64_t kMaxBytes = std::numeric_limits<uint64_t>::max();

// Space the first open of a folder needs, and what it must leave free.
constexpr uint64_t kNewDatabaseBytes = 40960;
constexpr uint64_t kNewDatabaseReserve = 81920;

// MiB to bytes without wrapping: a setting too large for 64 bits means "as
// much as can be said".
uint64_t mebibytesToBytes(uint64_t mebibytes) {
  return mebibytes > (kMaxBytes >> 20) ? kMaxBytes : mebibytes << 20;
}

uint64_t floorOfCapacity(uint64_t capacity, double fraction) {
  if (VolumeSpace::isUnknown(capacity) || !(fraction > 0.0)) return 0;
  const double bytes = std::floor(static_cast<double>(capacity) * fraction);
  // 2^64: the first double that no longer fits.
  return bytes >= 18446744073709551616.0 ? kMaxBytes : static_cast<uint64_t>(bytes);
}

// The manifest a path names: the whole path matches ".*(MANIFEST-\d+)$" and
// the result is the group. Empty when it does not match.
std::string manifestNameIn(const std::string& path) {
  const std::string::size_type start = path.rfind(kManifestPrefix);
  if (start == std::string::npos) return std::string();
  const std::string::size_type digits = start + std::char_traits<char>::length(kManifestPrefix);
  if (digits == path.size()) return std::string();
  for (std::string::size_type i = digits; i < path.size(); ++i) {
    if (!local_storage::isDigit(path[i])) return std::string();
  }
  return path.substr(start);
}

// Read-only, the database replays its logs into memory and writes nothing.
rocksdb::Status openDatabase(const rocksdb::Options& options, const fs::path& folder,
                             std::unique_ptr<rocksdb::DB>& handle, bool readOnly = false) {
  rocksdb::DB* database = nullptr;
  const rocksdb::Status status =
      readOnly ? rocksdb::DB::OpenForReadOnly(options, folder.string(), &database)
               : rocksdb::DB::Open(options, folder.string(), &database);
  handle.reset(database);
  return status;
}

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
  options.write_buffer_size = mebibytesToBytes(settings::kRocksdbDatabasesMaxWriteSizeMB.get());
  options.target_file_size_base =
      mebibytesToBytes(settings::kRocksdbDatabasesTargetFileSizeBaseMB.get());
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
  const rocksdb::Status status = openDatabase(buildOptions(), mPath, handle);
  ENGINE_LOG(info) << "Database reopen for writing status " << status.ToString();
  if (!status.ok()) return describeStatus(status, mPath);
  mDB->Close();
  mDB = std::move(handle);
  mReadOnly = false;
  removeEmptyOldLogFiles();
  return Error::kNoError;
}

bool LocalStorage::isDeviceFull() const {
  uint64_t folderSize = 0;
  Filesystem::getFolderSize(mPath, folderSize, false);
  if (Filesystem::isDiskFull(mPath.parent_path())) return true;
  return !Filesystem::hasSpaceFor(mPath, kNewDatabaseBytes, folderSize, kMaxBytes,
                                  kNewDatabaseReserve);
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
  if (!existedBefore && isDeviceFull()) {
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
    status = openDatabase(options, mPath, handle);
  } else {
    // A new database holds nothing yet that a sync would protect.
    SyncFreeCreation creating;
    status = openDatabase(options, mPath, handle);
  }
  ENGINE_LOG(info) << "Database open status " << status.ToString();
  bool readOnly = false;
  if (existedBefore && isNoSpace(status)) {
    // Opening for writing writes (a new manifest and log, the flush of the
    // last session's log): on a full volume it fails, and what is stored
    // would be locked away. Reading needs no write; writes reopen the store
    // once the volume has room again.
    status = openDatabase(options, mPath, handle, true);
    ENGINE_LOG(info) << "Database read-only open status " << status.ToString();
    readOnly = status.ok();
  }

  if (status.IsCorruption()) {
    status = rollbackManifestPointer(options, handle);
    if (!status.ok()) status = emptyFolder(options, handle);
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
  removeUncommittedSegmentFiles();
  if (!readOnly) removeEmptyOldLogFiles();
  setFloorFromCapacity();
  mConfigConnection = Broker::subscribe(
      EventNames::kConfigDownloadCoordinatorConfigSetEvent,
      Broker::Handler(makeWeakPtrThunk(weak_from_this(), &LocalStorage::onDownloadConfigSet)),
      Dispatcher::kIOThread);
  return {Error::kNoError, status, start, existedBefore};
}

rocksdb::Status LocalStorage::rollbackManifestPointer(const rocksdb::Options& options,
                                                      std::unique_ptr<rocksdb::DB>& handle) {
  rocksdb::Status result = rocksdb::Status::Corruption();
  const std::vector<std::string> manifests = listManifestFiles();
  ENGINE_LOG(info) << "Attempting manifest state rollback. Available state snapshots: "
                   << manifests.size();
  for (const std::string& manifest : manifests) {
    if (!setManifestPointer(manifest)) continue;
    result = openDatabase(options, mPath, handle);
    if (!result.ok()) {
      ENGINE_LOG(warning) << "Database (with manifest pointer '" << manifest
                          << "') still failed to open with error: " << result.ToString();
      continue;
    }
    ENGINE_LOG(info) << "Rollback of manifest pointer was successful!";
    Metrics::report(LocalStorageErrorEvent("databaseCorruptionRecovered", result));
    return result;
  }
  return result;
}

std::vector<std::string> LocalStorage::listManifestFiles() const {
  std::vector<std::string> names;
  if (!databaseExists(mPath)) {
    ENGINE_LOG(warning) << "No manifest files found since database location does not exist";
    return names;
  }
  std::error_code error;
  for (fs::directory_iterator it(mPath, error), end; !error && it != end; it.increment(error)) {
    std::string name = manifestNameIn(it->path().string());
    if (!name.empty()) names.push_back(std::move(name));
  }
  // Byte order, as the names are written: MANIFEST-10 comes before MANIFEST-9.
  std::sort(names.begin(), names.end());
  return names;
}

bool LocalStorage::setManifestPointer(const std::string& manifestName) {
  const fs::path pointer = mPath / kPointerFileName;
  try {
    if (!fs::exists(pointer)) {
      ENGINE_LOG(warning)
          << "Could not find existing pointer file. Creating new RocksDB manifest pointer file at "
          << pointer.string();
    }
  } catch (const std::exception& exception) {
    ENGINE_LOG(warning) << "Received exception when checking if file exists " << pointer.string()
                        << " exception: " << exception.what()
                        << ". We will still attempt to create a new RocksDB manifest pointer "
                           "file at this location.";
  }
  ENGINE_LOG(info) << "Setting manifest pointer to " << manifestName;
  try {
    std::ofstream out;
    out.exceptions(std::ofstream::failbit | std::ofstream::badbit);
    out.open(pointer, std::ios::binary | std::ios::trunc);
    out << manifestName << '\n';
    out.close();
    return true;
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Failed to set manifest pointer file to " << manifestName << ": "
                      << exception.what();
    return false;
  }
}

rocksdb::Status LocalStorage::emptyFolder(rocksdb::Options& options,
                                          std::unique_ptr<rocksdb::DB>& handle) {
  ENGINE_LOG(info) << "Unable to recover DB! Emptying the folder with the database in it";
  Metrics::report(LocalStorageErrorEvent("databaseCorrupted", rocksdb::Status::Corruption()));
  try {
    fs::remove_all(mPath);
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Failed to remove the directory " << mPath.string() << " with exception "
                      << exception.what();
    return rocksdb::Status::Corruption();
  }
  options.create_if_missing = true;
  return openDatabase(options, mPath, handle);
}

void LocalStorage::setFloorFromCapacity() {
  const uint64_t capacity = VolumeSpace::query(mPath.parent_path()).capacity;
  mMinFreeBytes =
      floorOfCapacity(capacity, settings::kRocksdbDatabasesPercentFreeSpaceOnDevice.get());
}

void LocalStorage::onDownloadConfigSet(const AnyArgs& values) {
  // An event without its value throws here, on the IO pool.
  const int64_t mebibytes = std::get<0>(DownloadCoordinatorConfigSetEvent::read(values));
  mMinFreeBytes = mebibytesToBytes(mebibytes < 0 ? 0 : static_cast<uint64_t>(mebibytes));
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

// ---------------------------------------------------------------------------
// What an open clears away

void LocalStorage::removeUncommittedSegmentFiles() {
  // Left by a write that was interrupted: a temporary file, or a segment
  // file whose database entry never followed. Neither is ever served; they
  // only take space. The store is open, so no other process writes here.
  std::error_code error;
  for (fs::directory_iterator folder(mPath, error), end; !error && folder != end;
       folder.increment(error)) {
    const std::string folderName = folder->path().filename().string();
    std::error_code probe;
    if (folderName.size() != 2 || !std::isxdigit(static_cast<unsigned char>(folderName[0])) ||
        !std::isxdigit(static_cast<unsigned char>(folderName[1])) || !folder->is_directory(probe)) {
      continue;
    }
    std::error_code inner;
    for (fs::directory_iterator entry(folder->path(), inner), last; !inner && entry != last;
         entry.increment(inner)) {
      const std::string name = entry->path().filename().string();
      bool orphan = name.size() > std::strlen(local_storage::kTempSuffix) &&
                    name.compare(name.size() - std::strlen(local_storage::kTempSuffix),
                                 std::string::npos, local_storage::kTempSuffix) == 0;
      if (!orphan && isSegmentKey(name)) {
        std::string ignored;
        orphan = mDB->Get(rocksdb::ReadOptions(), name, &ignored).IsNotFound();
      }
      if (!orphan) continue;
      ENGINE_LOG(info) << "Removing uncommitted segment file " << entry->path().string();
      std::error_code removal;
      fs::remove(entry->path(), removal);
    }
  }
}

void LocalStorage::removeEmptyOldLogFiles() {
  // Every open starts a new write-ahead log; the database deletes an old one
  // only after flushing what it held, so an empty one (a session that wrote
  // nothing) stays for good and each start adds one. The open has replayed
  // every older log and an empty one holds nothing.
  std::unique_ptr<rocksdb::LogFile> current;
  if (!mDB->GetCurrentWalFile(&current).ok() || !current) return;
  std::error_code error;
  for (fs::directory_iterator entry(mPath, error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string number = entry->path().stem().string();
    if (entry->path().extension() != kLogSuffix || number.empty() || number.size() > 19 ||
        !std::all_of(number.begin(), number.end(), local_storage::isDigit) ||
        std::stoull(number) >= current->LogNumber()) {
      continue;
    }
    std::error_code probe;
    if (!entry->is_regular_file(probe) || entry->file_size(probe) != 0 || probe) continue;
    std::error_code removal;
    fs::remove(entry->path(), removal);
  }
}

}  // namespace plenkor
