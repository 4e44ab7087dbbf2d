// The report of a store's open: the version it holds or is given, and the
// count of completed downloads it holds, sent once the lock is released.
#include "storage/LocalStorage.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/WeakPtrThunk.h"
#include "metrics/LocalStorageInitEvent.h"
#include "metrics/Metrics.h"
#include "storage/LoadTimeValues.h"

#include <rocksdb/db.h>
#include <rocksdb/status.h>

#include <chrono>
#include <memory>
#include <string>

namespace plenkor {

namespace fs = std::filesystem;

// Measures an open and reports it in two steps on two threads. queueInitEvent runs where the open
// ended, stamps the time and dispatches to the IO thread; postInitEvent runs there, looks at the
// handle under the lock, and lets go of the lock before it touches the store. Only an open store
// is asked for its version, through checkVersion, and for its count; an event goes out either way.
void LocalStorage::queueInitEvent(const rocksdb::Status& status, TimePoint start,
                                  bool existedBefore) {
  // Taken before the dispatch, so the wait in the IO thread's queue is not counted: an open begun
  // at 0 ms and queued at 40 ms reports 40 ms even if the event is built at 900 ms.
  const TimePoint queued = std::chrono::steady_clock::now();
  auto report = makeWeakPtrThunk(weak_from_this(), &LocalStorage::postInitEvent);
  // The folder, the status and the times are captured as copies, since the task runs after this
  // call's arguments may be gone.
  Dispatcher::dispatch(Dispatcher::kIOThread,
                       [report, folder = mPath, status, start, queued, existedBefore] {
                         report(folder, status, start, queued, existedBefore);
                       });
}

void LocalStorage::postInitEvent(const fs::path& folder, const rocksdb::Status& status,
                                 TimePoint start, TimePoint queued, bool existedBefore) {
  std::string version = kUnknownVersion;
  // Stays -1 when the store did not open, which keeps that apart from 0, an open store without
  // completed downloads.
  int64_t completedCount = -1;
  bool isOpen;
  {
    // The scope ends the lock here, because the count below takes the database's lock itself.
    MutexLock lock(mDatabase.lock());
    isOpen = status.ok() && mDatabase.handleLocked() != nullptr;
  }
  if (isOpen) {
    version = checkVersion(folder.string(), existedBefore);
    completedCount = mReader.countKeysWithPrefix(kCompletedKeyWord);
  }
  Metrics::report(LocalStorageInitEvent(folder, version, completedCount, status, queued - start));
}

std::string LocalStorage::checkVersion(const std::string& folderName, bool existedBefore) {
  std::string version = kUnknownVersion;
  if (existedBefore) {
    // The callback writes to a local by reference, so the value returned below depends on the
    // callback having run before readValue returns.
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
        // After a failed write the report carries the text the callback was given instead of a
        // version.
        version = text;
      }
    });
  }
  return version;
}

}  // namespace plenkor
