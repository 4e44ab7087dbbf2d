// Repairing a store's folder around an open: the room a new database
// needs, the roll back of the manifest pointer, the emptied folder, and the
// leftovers an open clears away.
#include "storage/LocalStorageRecovery.h"

#include "core/Log.h"
#include "metrics/LocalStorageErrorEvent.h"
#include "metrics/Metrics.h"
#include "storage/Filesystem.h"
#include "storage/LocalStorage.h"
#include "storage/LocalStorageDatabase.h"
#include "storage/LocalStorageInternal.h"
#include "storage/LocalStorageSegments.h"

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>
#include <rocksdb/transaction_log.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace plenkor {

namespace fs = std::filesystem;

namespace {

constexpr char kManifestPrefix[] = "MANIFEST-";
// A write-ahead log of the database: its number, then this.
constexpr char kLogSuffix[] = ".log";

// Space the first open of a folder needs, and what it must leave free.
constexpr uint64_t kNewDatabaseBytes = 40960;
constexpr uint64_t kNewDatabaseReserve = 81920;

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

}  // namespace

namespace local_storage {

rocksdb::Status openDatabase(const rocksdb::Options& options, const fs::path& folder,
                             std::unique_ptr<rocksdb::DB>& handle, bool readOnly) {
  rocksdb::DB* database = nullptr;
  const rocksdb::Status status =
      readOnly ? rocksdb::DB::OpenForReadOnly(options, folder.string(), &database)
               : rocksdb::DB::Open(options, folder.string(), &database);
  handle.reset(database);
  return status;
}

}  // namespace local_storage

LocalStorageRecovery::LocalStorageRecovery(const fs::path& folder, const VolumeSpace& volume)
    : mFolder(folder), mVolume(volume) {}

bool LocalStorageRecovery::isDeviceFull() const {
  uint64_t folderSize = 0;
  Filesystem::getFolderSize(mFolder, folderSize, false);
  if (Filesystem::isDiskFull(mFolder.parent_path(), mVolume)) return true;
  return !Filesystem::hasSpaceFor(mFolder, kNewDatabaseBytes, folderSize, local_storage::kMaxBytes,
                                  kNewDatabaseReserve, mVolume);
}

rocksdb::Status LocalStorageRecovery::rollbackManifestPointer(
    const rocksdb::Options& options, std::unique_ptr<rocksdb::DB>& handle) {
  rocksdb::Status result = rocksdb::Status::Corruption();
  const std::vector<std::string> manifests = listManifestFiles();
  ENGINE_LOG(info) << "Attempting manifest state rollback. Available state snapshots: "
                   << manifests.size();
  for (const std::string& manifest : manifests) {
    if (!setManifestPointer(manifest)) continue;
    result = local_storage::openDatabase(options, mFolder, handle);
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

std::vector<std::string> LocalStorageRecovery::listManifestFiles() const {
  std::vector<std::string> names;
  if (!LocalStorageDatabase::databaseExists(mFolder)) {
    ENGINE_LOG(warning) << "No manifest files found since database location does not exist";
    return names;
  }
  std::error_code error;
  for (fs::directory_iterator it(mFolder, error), end; !error && it != end; it.increment(error)) {
    std::string name = manifestNameIn(it->path().string());
    if (!name.empty()) names.push_back(std::move(name));
  }
  // Byte order, as the names are written: MANIFEST-10 comes before MANIFEST-9.
  std::sort(names.begin(), names.end());
  return names;
}

bool LocalStorageRecovery::setManifestPointer(const std::string& manifestName) {
  const fs::path pointer = mFolder / LocalStorage::kPointerFileName;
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

rocksdb::Status LocalStorageRecovery::emptyFolder(rocksdb::Options& options,
                                                  std::unique_ptr<rocksdb::DB>& handle) {
  ENGINE_LOG(info) << "Unable to recover DB! Emptying the folder with the database in it";
  Metrics::report(LocalStorageErrorEvent("databaseCorrupted", rocksdb::Status::Corruption()));
  try {
    fs::remove_all(mFolder);
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Failed to remove the directory " << mFolder.string() << " with exception "
                      << exception.what();
    return rocksdb::Status::Corruption();
  }
  options.create_if_missing = true;
  return local_storage::openDatabase(options, mFolder, handle);
}

void LocalStorageRecovery::removeUncommittedSegmentFiles(rocksdb::DB& database) {
  // Left by a write that was interrupted: a temporary file, or a segment
  // file whose database entry never followed. Neither is ever served; they
  // only take space. The store is open, so no other process writes here.
  std::error_code error;
  for (fs::directory_iterator folder(mFolder, error), end; !error && folder != end;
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
      if (!orphan && LocalStorageSegments::isSegmentKey(name)) {
        std::string ignored;
        orphan = database.Get(rocksdb::ReadOptions(), name, &ignored).IsNotFound();
      }
      if (!orphan) continue;
      ENGINE_LOG(info) << "Removing uncommitted segment file " << entry->path().string();
      std::error_code removal;
      fs::remove(entry->path(), removal);
    }
  }
}

void LocalStorageRecovery::removeEmptyOldLogFiles(rocksdb::DB& database) {
  // Every open starts a new write-ahead log; the database deletes an old one
  // only after flushing what it held, so an empty one (a session that wrote
  // nothing) stays for good and each start adds one. The open has replayed
  // every older log and an empty one holds nothing.
  std::unique_ptr<rocksdb::LogFile> current;
  if (!database.GetCurrentWalFile(&current).ok() || !current) return;
  std::error_code error;
  for (fs::directory_iterator entry(mFolder, error), end; !error && entry != end;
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
