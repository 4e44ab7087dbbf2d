// A store's life and state: closing, destroying, the status it answers, and
// the asynchronous forms that move each value operation to the IO thread.
#include "storage/LocalStorage.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "storage/DiscardingLogger.h"

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace plenkor {

namespace fs = std::filesystem;

LocalStorage::LocalStorage(const fs::path& folder)
    : mPath(folder), mSegments(folder), mRecovery(folder), mSpace(folder) {}

LocalStorage::~LocalStorage() {
  close();
  mSpace.stopFollowing();
  mDB.reset();
}

// ---------------------------------------------------------------------------
// Closing, destroying, status

void LocalStorage::close() {
  MutexLock lock(mLock);
  closeLocked();
}

void LocalStorage::closeLocked() {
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
  MutexLock lock(mLock);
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
    MutexLock lock(mLock);
    closeLocked();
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
  MutexLock lock(mLock);
  return checkDatabaseLocked();
}

bool LocalStorage::checkDatabaseLocked() {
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
