// A store's life: how its open and destroy are wired across its jobs, and
// the asynchronous forms that move each value operation to the IO thread.
#include "storage/LocalStorage.h"

#include "core/AnyArgs.h"
#include "core/Clock.h"
#include "core/Dispatcher.h"
#include "core/Mutex.h"
#include "storage/LocalStorageInternal.h"

#include <rocksdb/status.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

namespace fs = std::filesystem;

// The jobs are built around one folder and handed to one another: the reader and writer get the
// database and segments, and the open report gets all three of database, reader and writer. C++
// initialises members in their declaration order, whatever the order written here.
LocalStorage::LocalStorage(const fs::path& folder, uint64_t writeBufferLimitBytes,
                           const VolumeSpace& volume)
    : mPath(folder),
      mSegments(folder),
      mSpace(folder, volume),
      mDatabase(folder, writeBufferLimitBytes, volume),
      mReader(folder, mDatabase, mSegments),
      mWriter(folder, mDatabase, mSegments, mSpace),
      mOpenReport(mDatabase, mReader, mWriter) {}

LocalStorage::~LocalStorage() {
  // By now no shared_ptr owns the store, so a configuration event that still arrives fails its
  // weak.lock() and does nothing.
  close();
  mSpace.stopFollowing();
}

// ---------------------------------------------------------------------------
// Opening and destroying

Error LocalStorage::open(int32_t maxOpenFiles, int32_t targetFileSizeBaseMB,
                         int32_t targetFileSizeMultiplier) {
  // The lambda bounds the lock: opening, setting the space floor and following the configuration
  // happen under it, and it is released before the report is queued. A store that did not open
  // follows nothing.
  LocalStorageDatabase::OpenOutcome outcome = [&] {
    MutexLock lock(mDatabase.lock());
    LocalStorageDatabase::OpenOutcome opened =
        mDatabase.openLocked(maxOpenFiles, targetFileSizeBaseMB, targetFileSizeMultiplier);
    if (opened.opened) {
      mSpace.setFloorFromCapacity();
      // A configuration event being handled keeps the store alive until it
      // returns; one for a store that is gone does nothing.
      mSpace.follow([weak = weak_from_this()](const AnyArgs& values) {
        if (std::shared_ptr<LocalStorage> self = weak.lock()) {
          self->mSpace.onDownloadConfigSet(values);
        }
      });
    }
    return opened;
  }();
  // Failed opens are queued for reporting as well, with their status.
  queueInitEvent(outcome.status, outcome.start, outcome.existedBefore);
  return outcome.error;
}

void LocalStorage::queueInitEvent(const rocksdb::Status& status, TimePoint start,
                                  bool existedBefore) {
  // Taken before the dispatch, so that the time the task waits for the IO thread is not part of
  // it.
  const TimePoint queued = systemClock().monotonic();
  // A store that is gone before its report runs reports nothing.
  std::weak_ptr<LocalStorage> weak = weak_from_this();
  Dispatcher::dispatch(Dispatcher::kIOThread,
                       [weak, folder = mPath, status, start, queued, existedBefore] {
                         if (std::shared_ptr<LocalStorage> self = weak.lock()) {
                           self->mOpenReport.send(folder, status, start, queued, existedBefore);
                         }
                       });
}

void LocalStorage::destroy(const Callback& callback) {
  // Without a database on disk, or once it is closed, there is nothing to destroy and the answer
  // carries an empty text in place of the folder. DownloadStoreSet::destroyStore therefore keeps
  // the folder's name itself.
  if (!databaseExists(mPath) || mDatabase.isClosed()) {
    callback(std::string(), Error::kFileReadFailed);
    return;
  }
  const Error error = mDatabase.destroy();
  // The callback runs before destroy returns, on the calling thread.
  // DownloadStoreSet::destroyStore depends on that: its callback writes to a local variable and
  // its lock is still held.
  callback(mPath.string(), error);
}

// ---------------------------------------------------------------------------
// Asynchronous forms: each task holds the storage until it has run.

void LocalStorage::getAsync(const std::string& key, Callback callback) {
  // shared_from_this throws std::bad_weak_ptr when no shared_ptr owns the store. The key and
  // callback are captured by value, since the caller's references may be gone when the task runs.
  auto self = shared_from_this();
  Dispatcher::dispatch(Dispatcher::kIOThread,
                       [self, key, callback] { self->readValue(key, callback); });
}

void LocalStorage::getSegmentAsync(const std::string& key, uint64_t expectedLength,
                                   Callback callback) {
  auto self = shared_from_this();
  Dispatcher::dispatch(Dispatcher::kIOThread, [self, key, expectedLength, callback] {
    const LocalStorageReader::SegmentRead read = self->mReader.readSegment(key, expectedLength);
    // An older store's segment whose length has just been checked is sealed
    // now, so that later damage to it is found as well.
    if (read.unsealed && expectedLength > 0) self->mWriter.sealSegment(key, read.bytes);
    self->recordWhatWasFound(key, read);
    // The callback comes last, after any seal has been handed to the writer.
    callback(read.bytes, read.error);
  });
}

void LocalStorage::recordWhatWasFound(const std::string& key,
                                      const LocalStorageReader::SegmentRead& read) {
  // Seal changes found by a read are written here through the writer. Should both be set, the
  // healed seal is written second.
  if (read.newlyDamaged) mWriter.recordSeal(key, *read.newlyDamaged);
  if (read.healed) mWriter.recordSeal(key, *read.healed);
}

void LocalStorage::getPartAsync(const std::string& key, Callback callback) {
  auto self = shared_from_this();
  Dispatcher::dispatch(Dispatcher::kIOThread, [self, key, callback] {
    // No expected length is given here, so unlike getSegmentAsync this never seals an unsealed
    // part; it only records damage or healing that the read found.
    const LocalStorageReader::SegmentRead read = self->mReader.readPart(key);
    self->recordWhatWasFound(key, read);
    callback(read.bytes, read.error);
  });
}

void LocalStorage::setAsync(const std::string& key, const std::string& value, Callback callback) {
  auto self = shared_from_this();
  Dispatcher::dispatch(Dispatcher::kIOThread,
                       [self, key, value, callback] { self->set(key, value, callback); });
}

void LocalStorage::removeAsync(const std::string& prefix, Callback callback) {
  // One prefix becomes a list of one, so both forms share the same removal path.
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
    // The callback runs on failure too, so the error has to be looked at before the page is used.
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
