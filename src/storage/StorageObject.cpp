#include "storage/StorageObject.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "storage/LocalStorage.h"

#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace plenkor {

namespace {

// Keys asked for per page when listing.
constexpr int32_t kKeysPageSize = 50000;

}  // namespace

StorageObject::StorageObject(const std::string& first, const std::string& second,
                             const std::string& third, const std::filesystem::path& rootPath,
                             Opening opening, uint64_t writeBufferLimitBytes)
    : mStorageKey(first, second, third),
      mFirstName(first),
      mSecondName(second),
      mThirdName(third),
      mRootPath(rootPath),
      mWriteBufferLimit(writeBufferLimitBytes) {
  createLocalStorage(opening);
}

StorageObject::StorageObject(const std::string& first, const std::string& second,
                             const std::string& third, std::shared_ptr<LocalStorage> store)
    : mStorageKey(first, second, third),
      mFirstName(first),
      mSecondName(second),
      mThirdName(third),
      mRootPath(store ? store->getPath() : std::filesystem::path()),
      mLocalStore(std::move(store)) {}

StorageObject::StorageObject(const StorageObject& other)
    : std::enable_shared_from_this<StorageObject>(other),
      mStorageKey(other.mStorageKey),
      mFirstName(other.mFirstName),
      mSecondName(other.mSecondName),
      mThirdName(other.mThirdName),
      mRootPath(other.mRootPath),
      mWriteBufferLimit(other.mWriteBufferLimit) {
  copyStoreOf(other);
}

StorageObject& StorageObject::operator=(const StorageObject& other) {
  if (this == &other) return *this;
  mStorageKey = other.mStorageKey;
  mFirstName = other.mFirstName;
  mSecondName = other.mSecondName;
  mThirdName = other.mThirdName;
  mRootPath = other.mRootPath;
  mWriteBufferLimit = other.mWriteBufferLimit;
  copyStoreOf(other);
  return *this;
}

void StorageObject::copyStoreOf(const StorageObject& other) {
  bool otherHasStore = false;
  bool otherDeferred = false;
  {
    MutexLock lock(other.mStoreMutex);
    otherHasStore = other.mLocalStore != nullptr;
    otherDeferred = other.mOpenDeferred;
  }
  MutexLock lock(mStoreMutex);
  // A copy of an object whose open is still deferred defers its own.
  if (otherDeferred) {
    mLocalStore.reset();
    mOpenDeferred = true;
    return;
  }
  if (!otherHasStore) return;
  mOpenDeferred = false;
  auto store = std::make_shared<LocalStorage>(mRootPath, mWriteBufferLimit);
  if (store->open() == Error::kNoError) {
    mLocalStore = std::move(store);
  } else {
    mLocalStore.reset();
  }
}

StorageObject::~StorageObject() = default;

void StorageObject::onLoaded() {}
void StorageObject::onLoadFailed() {}
void StorageObject::onNothingStored() { onLoadFailed(); }
void StorageObject::onStored() {}
void StorageObject::onStoreFailed(const StorageIdentifier&, const Error&) {}
void StorageObject::onPurged() {}
void StorageObject::onPurgeFailed(const StorageIdentifier&, const Error&) {}

void StorageObject::createLocalStorage(Opening opening) {
  MutexLock lock(mStoreMutex);
  std::error_code probe;
  if (!std::filesystem::exists(mRootPath, probe)) {
    mLocalStore.reset();
    ENGINE_LOG(error) << "The path for creating the database is not exist. The path passed in: ["
                      << mRootPath.string() << "]";
    return;
  }
  if (opening == Opening::kOnFirstUse) {
    mOpenDeferred = true;
    return;
  }
  openLocalStorage();
}

std::shared_ptr<LocalStorage> StorageObject::getLocalStorage() const {
  MutexLock lock(mStoreMutex);
  if (mOpenDeferred) openLocalStorage();
  return mLocalStore;
}

bool StorageObject::hasLocalStorage() const {
  MutexLock lock(mStoreMutex);
  return mOpenDeferred || mLocalStore != nullptr;
}

bool StorageObject::findsNothingStored(std::shared_ptr<LocalStorage>& store) const {
  MutexLock lock(mStoreMutex);
  if (mOpenDeferred) {
    if (!LocalStorage::holdsDatabase(mRootPath)) return true;
    openLocalStorage();
  }
  store = mLocalStore;
  return false;
}

void StorageObject::openLocalStorage() const {
  mOpenDeferred = false;
  auto store = std::make_shared<LocalStorage>(mRootPath, mWriteBufferLimit);
  const Error error = store->open();
  if (error != Error::kNoError) {
    mLocalStore.reset();
    ENGINE_LOG(error) << "Database is not ready with path: " << mRootPath.string()
                      << ", error: " << error;
    return;
  }
  mLocalStore = std::move(store);
}

void StorageObject::save() {
  const std::shared_ptr<LocalStorage> store = getLocalStorage();
  if (!store) {
    ENGINE_LOG(debug) << "Database is not ready for saving data!";
    return;
  }
  StorageItem item{StorageIdentifier(mStorageKey.getKey())};
  serialize(item);
  auto self = shared_from_this();
  store->setObjectAsync(mStorageKey.getKey(), item.value,
                        [self](const StorageIdentifier& identifier, const Error& error) {
                          self->handleSaveResult(identifier, error);
                        });
}

void StorageObject::handleSaveResult(const StorageIdentifier& identifier, const Error& error) {
  if (error == Error::kNoError) {
    ENGINE_LOG(debug) << "Successfully saving data to Local storge for key: "
                      << identifier.getKey();
    onStored();
    return;
  }
  if (error == Error::kStorageFull) {
    // The store's space guard has told of the full volume once.
    ENGINE_LOG(info) << "Saving data to local storage failed for key " << identifier.getKey()
                     << " with error: " << error;
  } else {
    ENGINE_LOG(error) << "Saving data to local storage failed for key " << identifier.getKey()
                      << " with error: " << error;
  }
  onStoreFailed(identifier, error);
}

void StorageObject::load() {
  std::shared_ptr<LocalStorage> store;
  if (findsNothingStored(store)) {
    // Answered as the store's own lookup answers a key it does not hold:
    // later, on the IO thread.
    auto self = shared_from_this();
    Dispatcher::post(Dispatcher::kIOThread, [self] {
      self->handleKeyLookup(StorageIdentifier(), Error::kContentNotFound);
    });
    return;
  }
  if (!store) {
    ENGINE_LOG(debug) << "Database is not ready for loading data!";
    return;
  }
  auto self = shared_from_this();
  store->findObjectAsync(StorageIdentifier(mStorageKey.getKey()),
                         [self](const StorageIdentifier& identifier, const Error& error) {
                           self->handleKeyLookup(identifier, error);
                         });
}

void StorageObject::load(const std::string& first, const std::string& second,
                         const std::string& third) {
  mStorageKey = StorageKey(first, second, third);
  load();
}

void StorageObject::handleKeyLookup(const StorageIdentifier&, const Error& error) {
  if (error == Error::kContentNotFound) {
    // Nothing saved yet, as on a first run: the store works.
    ENGINE_LOG(info) << "Key not found for loading: " << mStorageKey.getKey()
                     << " with error: " << error;
    onNothingStored();
    return;
  }
  if (error != Error::kNoError) {
    ENGINE_LOG(error) << "Key not found for loading: " << mStorageKey.getKey()
                      << " with error: " << error;
    onLoadFailed();
    return;
  }
  const std::shared_ptr<LocalStorage> store = getLocalStorage();
  if (!store) return;
  auto self = shared_from_this();
  store->getObjectAsync(mStorageKey.getKey(),
                        [self](const StorageItem& item, const Error& readError) {
                          self->handleItemRead(item, readError);
                        });
}

void StorageObject::handleItemRead(const StorageItem& item, const Error&) {
  try {
    deserialize(item);
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Unable to de-serialize item, itemKey: " << item.identifier.getKey()
                      << ", exception: " << exception.what();
    purge();
    onLoadFailed();
    return;
  }
  onLoaded();
}

void StorageObject::purge() {
  const std::shared_ptr<LocalStorage> store = getLocalStorage();
  if (!store) {
    ENGINE_LOG(debug) << "Database is not ready for purging data!";
    return;
  }
  auto self = shared_from_this();
  store->removeObjectAsync(mStorageKey.getKey(),
                           [self](const StorageIdentifier& identifier, const Error& error) {
                             self->handlePurgeResult(identifier, error);
                           });
}

void StorageObject::handlePurgeResult(const StorageIdentifier& identifier, const Error& error) {
  ENGINE_LOG(debug) << "Trying to purge key: " << identifier.getKey() << "with result: " << error;
  if (error == Error::kNoError) {
    ENGINE_LOG(debug) << "Successfully purged data to LocalStorage for key: "
                      << identifier.getKey();
    onPurged();
    return;
  }
  if (error == Error::kStorageFull) {
    ENGINE_LOG(info) << "Purge key failed for storageIdentifier: " << identifier.getKey()
                     << " with error: " << error;
  } else {
    ENGINE_LOG(error) << "Purge key failed for storageIdentifier: " << identifier.getKey()
                      << " with error: " << error;
  }
  onPurgeFailed(identifier, error);
}

void StorageObject::purgeAll() {
  const std::shared_ptr<LocalStorage> store = getLocalStorage();
  if (!store) {
    ENGINE_LOG(debug) << "Database is not ready for purging all data!";
    return;
  }
  ENGINE_LOG(info) << "Purging all data from " << mRootPath.string();
  std::future<int> done = mCompletion.get_future();
  auto self = shared_from_this();
  store->destroy([self](const std::string& path, const Error& error) {
    self->handlePurgeAllResult(path, error);
  });
  done.wait();
}

void StorageObject::handlePurgeAllResult(const std::string& path, const Error& error) {
  if (error != Error::kNoError) {
    ENGINE_LOG(error) << "Purge all from '" << path << "' failed with error: " << error;
  }
  mCompletion.set_value(1);
}

std::set<std::string> StorageObject::getKeys(const std::string& prefix) {
  std::set<std::string> keys;
  std::shared_ptr<LocalStorage> store;
  if (findsNothingStored(store)) return keys;
  if (!store) {
    ENGINE_LOG(error) << "Trying to get keys on an uninitialized/unset mLocalStore object";
    return keys;
  }
  for (int32_t first = 0; first <= std::numeric_limits<int32_t>::max() - kKeysPageSize;
       first += kKeysPageSize) {
    std::string page;
    const Error error = store->getKeysPage(page, prefix, first, first + kKeysPageSize);
    if (page.empty()) break;
    if (error != Error::kNoError) {
      ENGINE_LOG(warning) << "Could not find any keys with prefix " << prefix
                          << ", error: " << error;
      break;
    }
    const std::vector<std::string> window = LocalStorage::getKeys(page);
    if (window.empty()) break;
    keys.insert(window.begin(), window.end());
  }
  return keys;
}

void StorageObject::close() {
  std::shared_ptr<LocalStorage> store;
  {
    MutexLock lock(mStoreMutex);
    if (mOpenDeferred) {
      // Never opened: a store that stays closed, so that later operations
      // fail there as they do after an open store's close.
      mOpenDeferred = false;
      mLocalStore = std::make_shared<LocalStorage>(mRootPath, mWriteBufferLimit);
    }
    store = mLocalStore;
  }
  if (store) store->close();
}

}  // namespace plenkor
