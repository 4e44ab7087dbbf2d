// The report of a store's open to metrics: the version the store holds (or
// is given, when it is new), the number of completed downloads it holds, the
// open's status and how long it took to be queued. Sent on the IO thread
// once the open has released the lock, since it reads and writes the store.
#pragma once

#include "core/ThreadSafety.h"
#include "storage/LocalStorageDatabase.h"

#include <filesystem>
#include <string>

namespace rocksdb {
class Status;
}  // namespace rocksdb

namespace plenkor {

class LocalStorageReader;
class LocalStorageWriter;

class LocalStorageOpenReport {
 public:
  using TimePoint = LocalStorageDatabase::TimePoint;

  LocalStorageOpenReport(LocalStorageDatabase& database, LocalStorageReader& reader,
                         LocalStorageWriter& writer);

  // The open began at start and its report was queued at queued.
  void send(const std::filesystem::path& folder, const rocksdb::Status& status, TimePoint start,
            TimePoint queued, bool existedBefore) PLENKOR_EXCLUDES(mDatabase.lock());

 private:
  // Reads the version of a store that existed, or writes the current one.
  std::string checkVersion(const std::string& folderName, bool existedBefore);

  LocalStorageDatabase& mDatabase;
  LocalStorageReader& mReader;
  LocalStorageWriter& mWriter;
};

}  // namespace plenkor
