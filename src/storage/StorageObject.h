// The base of every object the engine keeps across restarts.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "storage/StorageIdentifier.h"
#include "storage/StorageItem.h"
#include "storage/StorageKey.h"

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace plenkor {

class LocalStorage;

// A persisted object names itself with a three-part storage key, holds (or
// shares) one LocalStorage and keeps its whole state as one value under that
// key: an archive that the concrete class writes in serialize and reads in
// deserialize (storage/ArchiveEnvelope.h). Saving, loading and purging are
// asynchronous; their outcomes arrive, on the IO thread, through the
// notifications below. Always owned by a shared pointer: every pending
// operation holds a strong reference to the object.
class StorageObject : public std::enable_shared_from_this<StorageObject> {
 public:
  // When the object's own store opens.
  enum class Opening {
    kAtConstruction,
    // At the first operation that needs the database. A load, or a key
    // listing, before any database exists in the folder finds nothing
    // without making one: a run that stores nothing creates and syncs no
    // database files.
    kOnFirstUse,
  };

  // Makes and opens the object's own store in rootPath (at construction or
  // on first use). Throws std::runtime_error when a name is empty. A missing
  // folder or a failed open leaves the object unready for good (logged).
  // writeBufferLimitBytes sizes the store's write buffer for what it holds
  // (LocalStorage; 0, the setting alone).
  StorageObject(const std::string& first, const std::string& second, const std::string& third,
                const std::filesystem::path& rootPath, Opening opening = Opening::kAtConstruction,
                uint64_t writeBufferLimitBytes = 0);
  // On a shared store, which is taken as it is (nothing is opened); unready
  // when the pointer is empty.
  StorageObject(const std::string& first, const std::string& second, const std::string& third,
                std::shared_ptr<LocalStorage> store);
  // A copy opens a store of its own on the same folder and keeps it only when
  // it opens.
  StorageObject(const StorageObject& other);
  StorageObject& operator=(const StorageObject& other);

  virtual void deserialize(const StorageItem& item) = 0;
  virtual void serialize(StorageItem& item) = 0;
  virtual void onLoaded();
  virtual void onLoadFailed();
  // The key holds no value yet (nothing was ever saved there): an expected
  // state, not a failure. By default handled as onLoadFailed.
  virtual void onNothingStored();
  virtual void onStored();
  virtual void onStoreFailed(const StorageIdentifier& identifier, const Error& error);
  virtual void onPurged();
  virtual void onPurgeFailed(const StorageIdentifier& identifier, const Error& error);

  // Destroyed through the concrete type's shared pointer as a rule; virtual
  // so that any other owner is safe too.
  virtual ~StorageObject();

  // Serialises on the caller's thread and writes; onStored or onStoreFailed.
  void save();
  // onLoaded after deserialize, onNothingStored when the key holds nothing,
  // or onLoadFailed (a value that cannot be read back is purged first).
  void load();
  // Loads under the key of these names from now on; the other fields stay.
  void load(const std::string& first, const std::string& second, const std::string& third);
  // Deletes the value: onPurged or onPurgeFailed.
  void purge();
  // Destroys the whole database and returns once the store has answered.
  // Allowed once per object: a second call throws std::future_error.
  void purgeAll();
  // Every key that begins with the prefix, in windows of 50,000.
  std::set<std::string> getKeys(const std::string& prefix);
  // The store, opened now when its opening was left to the first use; empty
  // when the object is unready.
  std::shared_ptr<LocalStorage> getLocalStorage() const;
  // Whether the object has a store, or one that opens on first use: false
  // once it is unready for good.
  bool hasLocalStorage() const;
  // Closes the store; the object keeps it, so later operations fail there.
  void close();

 private:
  void createLocalStorage(Opening opening);
  void copyStoreOf(const StorageObject& other);
  void openLocalStorage() const PLENKOR_REQUIRES(mStoreMutex);
  // With a deferred open: true when no database exists yet (nothing stored,
  // and nothing opened); otherwise opens the store if needed and gives it.
  bool findsNothingStored(std::shared_ptr<LocalStorage>& store) const;
  void handleSaveResult(const StorageIdentifier& identifier, const Error& error);
  void handleKeyLookup(const StorageIdentifier& identifier, const Error& error);
  void handleItemRead(const StorageItem& item, const Error& error);
  void handlePurgeResult(const StorageIdentifier& identifier, const Error& error);
  void handlePurgeAllResult(const std::string& path, const Error& error);

  // What the object is and where it is kept: set when it is made, copied or
  // given a key to load, by the one thread that owns it at a time, before
  // the request whose answers (on the store's thread) read them.
  StorageKey mStorageKey PLENKOR_NOT_GUARDED("set by its owner before the requests that read it");
  std::string mFirstName PLENKOR_NOT_GUARDED("set by its owner before the requests that read it");
  std::string mSecondName PLENKOR_NOT_GUARDED("set by its owner before the requests that read it");
  std::string mThirdName PLENKOR_NOT_GUARDED("set by its owner before the requests that read it");
  std::filesystem::path mRootPath
      PLENKOR_NOT_GUARDED("set by its owner before the requests that read it");
  uint64_t mWriteBufferLimit
      PLENKOR_NOT_GUARDED("set by its owner before the requests that read it") = 0;
  // Guards mLocalStore and mOpenDeferred: the first use may come on any thread.
  mutable Mutex mStoreMutex;
  mutable std::shared_ptr<LocalStorage> mLocalStore PLENKOR_GUARDED_BY(mStoreMutex);
  // True until the first use opens the store of an Opening::kOnFirstUse object.
  mutable bool mOpenDeferred PLENKOR_GUARDED_BY(mStoreMutex) = false;
  std::promise<int> mCompletion
      PLENKOR_NOT_GUARDED("a promise's shared state orders its setter before its waiter");
};

}  // namespace plenkor
