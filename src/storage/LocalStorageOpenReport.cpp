// The report of a store's open: the version it holds or is given, and the
// count of completed downloads it holds.
#include "storage/LocalStorageOpenReport.h"

#include "core/Log.h"
#include "core/Mutex.h"
#include "metrics/LocalStorageInitEvent.h"
#include "metrics/Metrics.h"
#include "storage/LoadTimeValues.h"
#include "storage/LocalStorage.h"
#include "storage/LocalStorageReader.h"
#include "storage/LocalStorageWriter.h"

#include <rocksdb/db.h>
#include <rocksdb/status.h>

#include <cstdint>
#include <string>

namespace plenkor {

namespace fs = std::filesystem;

// Turns the result of an open into one metrics event, working through a database, a reader and a
// writer that it holds by reference and that must outlive it. send decides under the lock whether
// the store is open, then releases it and lets checkVersion read or write the version key before
// the reader counts keys. For a store that existed, send has to run on the IO thread, since the
// reader's readValue asserts it.
LocalStorageOpenReport::LocalStorageOpenReport(LocalStorageDatabase& database,
                                               LocalStorageReader& reader,
                                               LocalStorageWriter& writer)
    : mDatabase(database), mReader(reader), mWriter(writer) {}

// A failed open is reported too: the event then has the unknown version, a count of -1 and the
// status that tells why. The duration is queued minus start, so time spent waiting to run is left
// out.
void LocalStorageOpenReport::send(const fs::path& folder, const rocksdb::Status& status,
                                  TimePoint start, TimePoint queued, bool existedBefore) {
  std::string version = LocalStorage::kUnknownVersion;
  int64_t completedCount = -1;
  bool isOpen;
  {
    MutexLock lock(mDatabase.lock());
    // Both tests are needed: a good status tells how the open went, while the handle tells whether
    // the database is still there now that the report runs.
    isOpen = status.ok() && mDatabase.handleLocked() != nullptr;
  }
  if (isOpen) {
    version = checkVersion(folder.string(), existedBefore);
    completedCount = mReader.countKeysWithPrefix(kCompletedKeyWord);
  }
  Metrics::report(LocalStorageInitEvent(folder, version, completedCount, status, queued - start));
}

// Chooses by existedBefore alone and does not look for the key first, so a wrong flag would write
// the current version over the stored one.
std::string LocalStorageOpenReport::checkVersion(const std::string& folderName,
                                                 bool existedBefore) {
  std::string version = LocalStorage::kUnknownVersion;
  if (existedBefore) {
    // readValue calls back before it returns, so capturing locals by reference works and version
    // is set by the time it is returned. A read error leaves it at the unknown version.
    mReader.readValue(LocalStorage::kVersionKey, [&](const std::string& value, const Error& error) {
      if (!error.isError()) {
        ENGINE_LOG(info) << "Opening database at " << folderName << " with version " << value;
        version = value;
      } else {
        ENGINE_LOG(info) << "Opening database at " << folderName << " with unknown version";
      }
    });
  } else {
    mWriter.set(LocalStorage::kVersionKey, LocalStorage::kCurrentVersion,
                [&](const std::string& text, const Error& error) {
                  if (!error.isError()) {
                    ENGINE_LOG(info) << "Creating database at " << folderName << " with version "
                                     << LocalStorage::kCurrentVersion;
                    version = LocalStorage::kCurrentVersion;
                  } else {
                    ENGINE_LOG(error)
                        << "Failed to write version info after creating db version: " << text
                        << "at " << folderName;
                    // A new store whose version could not be written reports the callback's text
                    // in the version's place.
                    version = text;
                  }
                });
  }
  return version;
}

}  // namespace plenkor
