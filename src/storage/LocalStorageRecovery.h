// What an open of a store repairs and clears away in its folder: whether a
// new database still fits on the volume, the roll back of a damaged
// database's manifest pointer to an earlier manifest, the emptied folder when
// none opens, and the leftovers of interrupted writes and sessions. Holds
// only the folder; the store's lock is held by the caller of each step that
// takes a database handle.
#pragma once

#include "storage/VolumeSpace.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace rocksdb {
class DB;
class Status;
struct Options;
}  // namespace rocksdb

namespace plenkor {

class LocalStorageRecovery {
 public:
  // The volume must outlive this.
  LocalStorageRecovery(const std::filesystem::path& folder, const VolumeSpace& volume);

  // Too little room on the volume for the first open of the folder.
  bool isDeviceFull() const;
  // Opens the database with each earlier manifest in turn; Corruption when
  // none opens.
  rocksdb::Status rollbackManifestPointer(const rocksdb::Options& options,
                                          std::unique_ptr<rocksdb::DB>& handle);
  // Removes the folder and opens a new database there.
  rocksdb::Status emptyFolder(rocksdb::Options& options, std::unique_ptr<rocksdb::DB>& handle);

  // After an open, with the store's lock held: segment files no entry
  // commits, and write-ahead logs older than the current one that are empty.
  void removeUncommittedSegmentFiles(rocksdb::DB& database);
  void removeEmptyOldLogFiles(rocksdb::DB& database);

 private:
  std::vector<std::string> listManifestFiles() const;
  bool setManifestPointer(const std::string& manifestName);

  const std::filesystem::path mFolder;
  const VolumeSpace& mVolume;
};

}  // namespace plenkor
