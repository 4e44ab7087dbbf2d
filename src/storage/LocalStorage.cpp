#include "storage/LocalStorage.h"

#include "config/SettingsKeys.h"
#include "core/AnyArgs.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "core/WeakPtrThunk.h"
#include "metrics/LocalStorageErrorEvent.h"
#include "metrics/LocalStorageInitEvent.h"
#include "metrics/Metrics.h"
#include "storage/CreationSyncFileSystem.h"
#include "storage/DiscardingLogger.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/Filesystem.h"
#include "storage/LoadTimeValues.h"
#include "storage/VolumeSpace.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>
#include <rocksdb/transaction_log.h>
#include <rocksdb/write_batch.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

namespace plenkor {

namespace fs = std::filesystem;

namespace {

constexpr char kManifestPrefix[] = "MANIFEST-";
// Ends the name of a segment value being written; never a segment key.
constexpr char kTempSuffix[] = ".tmp";
// A write-ahead log of the database: its number, then this.
constexpr char kLogSuffix[] = ".log";
constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kMaxBytes = std::numeric_limits<uint64_t>::max();

// Space the first open of a folder needs, and what it must leave free.
constexpr uint64_t kNewDatabaseBytes = 40960;
constexpr uint64_t kNewDatabaseReserve = 81920;

constexpr char kGetsOnIOThread[] = "Database gets must happen on the IO thread";
constexpr char kSetsOnIOThread[] = "Database sets must happen on the IO thread";
constexpr char kDeletesOnIOThread[] = "Database deletes must happen on the IO thread";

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

std::string errnoText() { return std::generic_category().message(errno); }

bool isWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The manifest a path names: the whole path matches ".*(MANIFEST-\d+)$" and
// the result is the group. Empty when it does not match.
std::string manifestNameIn(const std::string& path) {
  const std::string::size_type start = path.rfind(kManifestPrefix);
  if (start == std::string::npos) return std::string();
  const std::string::size_type digits = start + std::char_traits<char>::length(kManifestPrefix);
  if (digits == path.size()) return std::string();
  for (std::string::size_type i = digits; i < path.size(); ++i) {
    if (!isDigit(path[i])) return std::string();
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

// A scan that lists or deletes keys reads each block once: kept in the
// block cache, its blocks would only grow the store's memory.
rocksdb::ReadOptions scanOptions() {
  rocksdb::ReadOptions options;
  options.fill_cache = false;
  return options;
}

}  // namespace

struct LocalStorage::WriteOutcome {
  rocksdb::Status status;
  // The segment file could not be written; nothing went into the database.
  bool fileFailed = false;
};

LocalStorage::LocalStorage(const fs::path& folder) : mPath(folder) {}

LocalStorage::~LocalStorage() {
  close();
  mConfigConnection.reset();
  mDB.reset();
}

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
    options.target_file_size_base = static_cast<uint64_t>(targetFileSizeBaseMB) * kMiB;
  }
  if (targetFileSizeMultiplier > 0) options.target_file_size_multiplier = targetFileSizeMultiplier;
  return options;
}

Error LocalStorage::makeWritable() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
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

Error LocalStorage::open(int32_t maxOpenFiles, int32_t targetFileSizeBaseMB,
                         int32_t targetFileSizeMultiplier) {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  // RocksDB allows one handle per folder in a process: a store that is open
  // is closed before it opens again.
  if (mDB) close();

  const TimePoint start = std::chrono::steady_clock::now();
  ENGINE_LOG(info) << "Opening database at " << mPath.string();

  std::error_code probe;
  const bool existedBefore = fs::exists(mPath / kPointerFileName, probe);
  if (!existedBefore && isDeviceFull()) {
    ENGINE_LOG(error)
        << "Database status must be ok when opening. Error encountered with full disk space path: "
        << mPath.string();
    queueInitEvent(rocksdb::Status::NotSupported(rocksdb::Status::kNoSpace), start, false);
    return Error::kStorageFull;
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
    queueInitEvent(status, start, existedBefore);
    return describeStatus(status, mPath);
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
  queueInitEvent(status, start, existedBefore);
  return Error::kNoError;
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
    std::lock_guard<std::recursive_mutex> lock(mLock);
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
  std::lock_guard<std::recursive_mutex> lock(mLock);
  if (!mDB) return -1;
  int64_t count = 0;
  std::unique_ptr<rocksdb::Iterator> it(mDB->NewIterator(scanOptions()));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) ++count;
  return count;
}

// ---------------------------------------------------------------------------
// Closing, destroying, status

void LocalStorage::close() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  if (mDB && !mClosed) {
    ENGINE_LOG(info) << "Closing database at " << mPath.string();
    const rocksdb::Status status = mDB->Close();
    ENGINE_LOG(info) << "Database closed with status: " << status.ToString();
    mDB.reset();
  }
  mReadOnly = false;
  mClosed = true;
}

Error LocalStorage::flushWriteBuffer() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  if (!mDB || mClosed) return Error::kFileReadFailed;
  // A store opened read-only on a full volume holds no buffer to write out.
  if (mReadOnly) return Error::kNoError;
  const rocksdb::Status status = mDB->Flush(rocksdb::FlushOptions());
  if (!status.ok()) {
    ENGINE_LOG(warning) << "Cannot write the buffer of the database at " << mPath.string() << ": "
                        << status.ToString();
    return describeStatus(status, mPath);
  }
  return Error::kNoError;
}

void LocalStorage::destroy(const Callback& callback) {
  if (!databaseExists(mPath) || mClosed) {
    callback(std::string(), Error::kFileReadFailed);
    return;
  }
  rocksdb::Status status;
  {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    close();
    // Default options but for the info log, which would otherwise be created
    // in the folder that is being removed.
    rocksdb::Options options;
    options.info_log = std::make_shared<DiscardingLogger>();
    status = rocksdb::DestroyDB(mPath.string(), options);
    ENGINE_LOG(info) << "rocksdb::DestroyDB for path " << mPath.string() << " status was "
                     << status.ToString();
    if (status.IsTryAgain()) status = rocksdb::DestroyDB(mPath.string(), options);
  }
  callback(mPath.string(), describeStatus(status, mPath));
}

Error LocalStorage::describeStatus(const rocksdb::Status& status, const fs::path& folder) {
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

bool LocalStorage::checkDatabase() {
  std::lock_guard<std::recursive_mutex> lock(mLock);
  if (mDB) return false;
  ENGINE_LOG(error) << "mDB is nullptr";
  return true;
}

bool LocalStorage::databaseExists(const fs::path& folder) {
  try {
    if (fs::exists(folder)) return true;
    ENGINE_LOG(error) << "Database no longer exists at " << folder.string();
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Received exception when checking if file exists " << folder.string()
                      << " exception: " << exception.what();
  }
  return false;
}

bool LocalStorage::holdsDatabase(const fs::path& folder) {
  std::error_code probe;
  return fs::exists(folder / kPointerFileName, probe);
}

bool LocalStorage::isUsable() const { return databaseExists(mPath) && !mClosed; }

// ---------------------------------------------------------------------------
// Segment files

bool LocalStorage::isSegmentKey(const std::string& key) {
  std::string::size_type position = 0;
  auto run = [&](bool (*accepts)(char)) {
    const std::string::size_type begin = position;
    while (position < key.size() && accepts(key[position])) ++position;
    return position > begin;
  };
  auto dot = [&] { return position < key.size() && key[position++] == '.'; };
  return run(isWordCharacter) && dot() && run(isWordCharacter) && dot() && run(isDigit) &&
         position == key.size();
}

fs::path LocalStorage::segmentFilePath(const std::string& key) const {
  uint32_t hash = 0x811C9DC5u;
  for (const unsigned char byte : key) {
    hash ^= byte;
    hash *= 0x01000193u;
  }
  const uint32_t bucket = (hash ^ (hash >> 8)) & 0xFFu;
  char subfolder[3];
  std::snprintf(subfolder, sizeof(subfolder), "%02x", static_cast<unsigned>(bucket));
  return mPath / subfolder / key;
}

bool LocalStorage::writeFile(const fs::path& file, const std::string& value) {
  // The value goes to a file of its own that replaces the old one in one
  // step, so a crash leaves either version whole, never a cut one.
  static std::atomic<uint64_t> sTempCounter{0};
  fs::path temp = file;
  temp += "." + std::to_string(sTempCounter.fetch_add(1)) + kTempSuffix;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int failure = errno;
    ENGINE_LOG(error) << "Error opening file for writing: " << file.string()
                      << " Error code: " << errnoText();
    errno = failure;
    return false;
  }
  bool written = true;
  size_t done = 0;
  while (written && done < value.size()) {
    const ssize_t count = ::write(fd, value.data() + done, value.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      written = false;
    } else {
      done += static_cast<size_t>(count);
    }
  }
  // Durable before it is visible under its name.
  if (written && ::fsync(fd) != 0) written = false;
  if (::close(fd) != 0) written = false;
  if (written && ::rename(temp.c_str(), file.c_str()) != 0) written = false;
  if (!written) {
    const int failure = errno;
    ENGINE_LOG(error) << "Failed to write file: " << file.string() << " Error code: " << errnoText();
    std::error_code ignored;
    fs::remove(temp, ignored);
    // The caller tells a full volume from other failures.
    errno = failure;
    return false;
  }
  // The rename itself lives in the folder.
  const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return true;
}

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
      bool orphan = name.size() > std::strlen(kTempSuffix) &&
                    name.compare(name.size() - std::strlen(kTempSuffix), std::string::npos,
                                 kTempSuffix) == 0;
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
        !std::all_of(number.begin(), number.end(), isDigit) ||
        std::stoull(number) >= current->LogNumber()) {
      continue;
    }
    std::error_code probe;
    if (!entry->is_regular_file(probe) || entry->file_size(probe) != 0 || probe) continue;
    std::error_code removal;
    fs::remove(entry->path(), removal);
  }
}

bool LocalStorage::readFile(const fs::path& file, std::string& content) {
  content.clear();
  std::ifstream in(file, std::ios::binary);
  if (in) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (in && size > 0) {
      content.resize(static_cast<std::string::size_type>(size));
      in.read(&content[0], size);
      if (in) return true;
    }
  }
  ENGINE_LOG(error) << "Error reading file: " << file.string() << " Error code: " << errnoText();
  content.clear();
  return false;
}

// ---------------------------------------------------------------------------
// Reads

std::pair<std::string, Error> LocalStorage::readEntry(const std::string& key) {
  if (!isUsable()) return {std::string(), Error::kFileReadFailed};

  // For a segment the database entry is the commit mark, written after its
  // file: a file without one belongs to a write that never finished.
  const bool segment = isSegmentKey(key);
  for (int attempt = 0;; ++attempt) {
    rocksdb::Status status;
    std::string value;
    {
      std::lock_guard<std::recursive_mutex> lock(mLock);
      if (checkDatabase()) return {std::string(), Error::kShutdownInProgress};
      status = mDB->Get(rocksdb::ReadOptions(), key, &value);
    }
    if (status.ok()) {
      if (segment) return readSegment(key);
      ENGINE_LOG(debug) << "db->get succeeded for " << key << " stored in database "
                        << mPath.string();
      return {std::move(value), Error::kNoError};
    }
    if (status.IsTryAgain() && attempt < kMaxTryAgainRepeats) continue;
    const Error error = describeStatus(status, mPath);
    ENGINE_LOG(info) << "db->get() failed for " << key << " with error " << error
                     << " stored in database " << mPath.string();
    return {std::string(), error};
  }
}

std::pair<std::string, Error> LocalStorage::readSegment(const std::string& key) {
  const fs::path file = segmentFilePath(key);
  std::error_code probe;
  if (!fs::exists(file, probe)) {
    // The database holds only the key of a segment; its bytes are gone.
    ENGINE_LOG(error) << "Segment file of key " << key << " is missing in database "
                      << mPath.string();
    return {std::string(), Error::kContentNotFound};
  }
  ENGINE_LOG(trace) << "Read key " << key << " from file " << file.string();
  std::string content;
  if (!readFile(file, content)) return {std::string(), Error::kContentNotFound};
  return {std::move(content), Error::kNoError};
}

void LocalStorage::readValue(const std::string& key, const Callback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kGetsOnIOThread);
  const std::pair<std::string, Error> entry = readEntry(key);
  callback(entry.first, entry.second);
}

void LocalStorage::getObject(const std::string& key, const ItemCallback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kGetsOnIOThread);
  std::pair<std::string, Error> entry = readEntry(key);
  callback(StorageItem(StorageIdentifier(key), std::move(entry.first)), entry.second);
}

bool LocalStorage::contains(const std::string& key) {
  if (!isUsable()) return false;
  rocksdb::Status status;
  {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (checkDatabase()) return false;
    std::string value;
    status = mDB->Get(rocksdb::ReadOptions(), key, &value);
  }
  if (status.ok()) return true;
  if (status.IsNotFound()) {
    ENGINE_LOG(trace) << "Could not find the key " << key << " in the database";
    return false;
  }
  ENGINE_LOG(trace) << "Error getting value for " << key << " in the database. Status: "
                    << status.ToString();
  Metrics::report(LocalStorageErrorEvent("getFailure", status));
  return false;
}

void LocalStorage::findObject(const StorageIdentifier& identifier,
                              const IdentifierCallback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kGetsOnIOThread);
  if (!isUsable()) {
    callback(identifier, Error::kFileReadFailed);
    return;
  }
  bool hasDatabase = false;
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    hasDatabase = !checkDatabase();
    if (hasDatabase) {
      const std::string key = identifier.getKey();
      std::unique_ptr<rocksdb::Iterator> it(mDB->NewIterator(rocksdb::ReadOptions()));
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

Error LocalStorage::getKeysPage(std::string& page, const std::string& prefix, int32_t first,
                                int32_t end) {
  if (!isUsable()) return Error::kFileReadFailed;
  rocksdb::Status status;
  {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (checkDatabase()) return Error::kShutdownInProgress;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("keys");
    writer.StartArray();
    std::unique_ptr<rocksdb::Iterator> it(mDB->NewIterator(scanOptions()));
    int64_t index = 0;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix) && index != end;
         it->Next(), ++index) {
      if (index >= first) {
        const rocksdb::Slice key = it->key();
        writer.String(key.data(), static_cast<rapidjson::SizeType>(key.size()));
      }
    }
    writer.EndArray();
    writer.EndObject();
    page.assign(buffer.GetString(), buffer.GetSize());
    status = it->status();
  }
  if (status.ok()) return Error::kNoError;
  Metrics::report(LocalStorageErrorEvent("getFailure", status));
  return describeStatus(status, mPath);
}

std::vector<std::string> LocalStorage::getKeys(const std::string& page) {
  std::vector<std::string> keys;
  rapidjson::Document document;
  document.Parse(page.data(), page.size());
  if (document.HasParseError() || !document.IsObject()) return keys;
  const auto member = document.FindMember("keys");
  if (member == document.MemberEnd() || !member->value.IsArray()) return keys;
  for (const rapidjson::Value& key : member->value.GetArray()) {
    if (key.IsString()) keys.emplace_back(key.GetString(), key.GetStringLength());
  }
  return keys;
}

int64_t LocalStorage::getSizeMB() {
  {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (!mDB) return 0;
  }
  std::error_code probe;
  if (!fs::exists(mPath, probe)) return 0;
  uint64_t bytes = 0;
  Filesystem::getDatabaseSize(mPath, bytes);
  ENGINE_LOG(trace) << "LocalStorage size bytes: " << bytes;
  return static_cast<int64_t>(bytes / kMiB + (bytes % kMiB != 0 ? 1 : 0));
}

// ---------------------------------------------------------------------------
// Writes

Error LocalStorage::checkWriteSpace(const std::string& key, const std::string& value) {
  if (!isUsable()) return Error::kFileReadFailed;
  const uint64_t needed = static_cast<uint64_t>(key.size()) + value.size();
  const uint64_t available = VolumeSpace::query(mPath).available;
  if (needed >= available || available - needed <= mMinFreeBytes) {
    ENGINE_LOG(error) << "A write will dip below the minimum amount of free space that we are "
                         "supposed to leave on the device";
    return Error::kStorageFull;
  }
  return Error::kNoError;
}

LocalStorage::WriteOutcome LocalStorage::writeValue(const std::string& key,
                                                    const std::string& value) {
  const bool segment = isSegmentKey(key);
  if (segment) {
    const fs::path file = segmentFilePath(key);
    ENGINE_LOG(trace) << "Write key " << key << " to file " << file.string();
    if (!writeFile(file, value)) {
      const bool full = errno == ENOSPC || errno == EDQUOT;
      return {full ? rocksdb::Status::NoSpace("Failed to write segment file", file.string())
                   : rocksdb::Status::IOError("Failed to write segment file", file.string()),
              !full};
    }
  }
  std::lock_guard<std::recursive_mutex> lock(mLock);
  if (checkDatabase()) return {rocksdb::Status::ShutdownInProgress(), false};
  const rocksdb::Slice stored = segment ? rocksdb::Slice() : rocksdb::Slice(value);
  return {mDB->Put(rocksdb::WriteOptions(), key, stored), false};
}

Error LocalStorage::storeEntry(const std::string& key, const std::string& value,
                               const char* successText) {
  for (int attempt = 0;; ++attempt) {
    const Error guard = checkWriteSpace(key, value);
    if (guard.isError()) return guard;
    const Error writable = makeWritable();
    if (writable.isError()) return writable;
    const WriteOutcome outcome = writeValue(key, value);
    if (outcome.status.ok()) {
      ENGINE_LOG(debug) << successText << key << " succeeded";
      return Error::kNoError;
    }
    if (outcome.status.IsTryAgain() && attempt < kMaxTryAgainRepeats) continue;
    ENGINE_LOG(error) << "Error setting value for " << key << " in the database. Status: "
                      << outcome.status.ToString();
    Metrics::report(LocalStorageErrorEvent("setFailure", outcome.status));
    return outcome.fileFailed ? Error(Error::kFileWrite) : describeStatus(outcome.status, mPath);
  }
}

void LocalStorage::set(const std::string& key, const std::string& value, const Callback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kSetsOnIOThread);
  callback(std::string(), storeEntry(key, value, "db->put to set value for "));
}

void LocalStorage::setObject(const std::string& key, const std::string& value,
                             const IdentifierCallback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kSetsOnIOThread);
  callback(StorageIdentifier(key), storeEntry(key, value, "db->put to set the value for "));
}

// ---------------------------------------------------------------------------
// Removals

Error LocalStorage::removeEntries(const std::vector<std::string>& prefixes,
                                  bool removeSegmentFiles, const char* successText,
                                  const char* failureText) {
  if (!isUsable()) return Error::kFileReadFailed;
  std::string described;
  for (const std::string& prefix : prefixes) {
    if (prefix.empty()) {
      // Every key begins with the empty text: this would wipe the store.
      ENGINE_LOG(error) << "Refusing to delete the entries of an empty prefix in the database "
                        << mPath.string();
      return Error::kBadRequest;
    }
    described += (described.empty() ? "" : ", ") + prefix;
  }
  for (int attempt = 0;; ++attempt) {
    rocksdb::Status status;
    {
      std::lock_guard<std::recursive_mutex> lock(mLock);
      if (checkDatabase()) return Error::kShutdownInProgress;
      const Error writable = makeWritable();
      if (writable.isError()) return writable;
      // One write for every entry: a kill leaves all of them or none, never
      // a part of a track. Files go after it; one left behind belongs to no
      // entry and is cleared at the next open.
      rocksdb::WriteBatch batch;
      std::vector<std::string> segmentKeys;
      std::unique_ptr<rocksdb::Iterator> it(mDB->NewIterator(scanOptions()));
      for (const std::string& prefix : prefixes) {
        for (it->Seek(prefix); status.ok() && it->Valid() && it->key().starts_with(prefix);
             it->Next()) {
          const std::string key = it->key().ToString();
          status = batch.Delete(key);
          if (removeSegmentFiles && isSegmentKey(key)) segmentKeys.push_back(key);
        }
        // A scan that broke off has not found everything.
        if (status.ok()) status = it->status();
      }
      if (status.ok() && batch.Count() > 0) status = mDB->Write(rocksdb::WriteOptions(), &batch);
      if (status.ok()) {
        for (const std::string& key : segmentKeys) Filesystem::removeFile(segmentFilePath(key));
      }
    }
    if (status.ok()) {
      if (successText) {
        ENGINE_LOG(debug) << successText << described << " in the database succeeded";
      }
      return Error::kNoError;
    }
    if (status.IsTryAgain() && attempt < kMaxTryAgainRepeats) continue;
    ENGINE_LOG(error) << failureText << described << " in the database failed with error "
                      << status.ToString();
    Metrics::report(LocalStorageErrorEvent("removalFailure", status));
    return describeStatus(status, mPath);
  }
}

Error LocalStorage::removeKeysWhere(const std::function<bool(const std::string&)>& unwanted) {
  if (!isUsable()) return Error::kFileReadFailed;
  rocksdb::Status status;
  {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (checkDatabase()) return Error::kShutdownInProgress;
    const Error writable = makeWritable();
    if (writable.isError()) return writable;
    std::unique_ptr<rocksdb::Iterator> it(mDB->NewIterator(scanOptions()));
    for (it->SeekToFirst(); status.ok() && it->Valid(); it->Next()) {
      const std::string key = it->key().ToString();
      if (!unwanted(key)) continue;
      status = mDB->Delete(rocksdb::WriteOptions(), key);
      // The entry goes first: a crash in between leaves a file nobody serves.
      if (status.ok() && isSegmentKey(key)) Filesystem::removeFile(segmentFilePath(key));
    }
    if (status.ok()) status = it->status();
  }
  if (status.ok()) return Error::kNoError;
  ENGINE_LOG(error) << "Deletion of picked entries in the database " << mPath.string()
                    << " failed with error " << status.ToString();
  Metrics::report(LocalStorageErrorEvent("removalFailure", status));
  return describeStatus(status, mPath);
}

void LocalStorage::removeWithPrefix(const std::string& prefix, const Callback& callback) {
  removeWithPrefixes({prefix}, callback);
}

void LocalStorage::removeWithPrefixes(const std::vector<std::string>& prefixes,
                                      const Callback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kDeletesOnIOThread);
  callback(std::string(), removeEntries(prefixes, true, "Deletion of entries beginning with ",
                                        "Deletion entry beginning with "));
}

void LocalStorage::removeObject(const std::string& prefix, const IdentifierCallback& callback) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kDeletesOnIOThread);
  callback(StorageIdentifier(prefix),
           removeEntries({prefix}, false, nullptr, "Deletion of an entry beginning with "));
}

// ---------------------------------------------------------------------------
// Asynchronous forms: each task holds the storage until it has run.

void LocalStorage::getAsync(const std::string& key, Callback callback) {
  auto self = shared_from_this();
  Dispatcher::dispatch(Dispatcher::kIOThread,
                       [self, key, callback] { self->readValue(key, callback); });
}

void LocalStorage::setAsync(const std::string& key, const std::string& value, Callback callback) {
  auto self = shared_from_this();
  Dispatcher::dispatch(Dispatcher::kIOThread,
                       [self, key, value, callback] { self->set(key, value, callback); });
}

void LocalStorage::removeAsync(const std::string& prefix, Callback callback) {
  removeAsync(std::vector<std::string>{prefix}, std::move(callback));
}

void LocalStorage::removeAsync(const std::vector<std::string>& prefixes, Callback callback) {
  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread,
                   [self, prefixes, callback] { self->removeWithPrefixes(prefixes, callback); });
}

void LocalStorage::getKeysAsync(const std::string& prefix, int32_t first, int32_t end,
                                Callback callback) {
  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [self, prefix, first, end, callback] {
    std::string page;
    const Error error = self->getKeysPage(page, prefix, first, end);
    callback(page, error);
  });
}

void LocalStorage::getObjectAsync(const std::string& key, ItemCallback callback) {
  auto self = shared_from_this();
  Dispatcher::dispatch(Dispatcher::kIOThread,
                       [self, key, callback] { self->getObject(key, callback); });
}

void LocalStorage::setObjectAsync(const std::string& key, const std::string& value,
                                  IdentifierCallback callback) {
  auto self = shared_from_this();
  Dispatcher::dispatch(Dispatcher::kIOThread,
                       [self, key, value, callback] { self->setObject(key, value, callback); });
}

void LocalStorage::removeObjectAsync(const std::string& prefix, IdentifierCallback callback) {
  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread,
                   [self, prefix, callback] { self->removeObject(prefix, callback); });
}

void LocalStorage::findObjectAsync(const StorageIdentifier& identifier,
                                   IdentifierCallback callback) {
  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread,
                   [self, identifier, callback] { self->findObject(identifier, callback); });
}

}  // namespace plenkor
