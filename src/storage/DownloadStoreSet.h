// The stores of the download locations: opens each location once (its
// segment folders, what an unfinished download left), holds the open stores
// under the lock the other jobs of the store manager read them by, and
// clears and closes them.
#pragma once

#include "core/Error.h"
#include "core/Mutex.h"
#include "core/ThreadSafety.h"
#include "storage/LocalStorage.h"
#include "storage/VolumeSpace.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace plenkor {

// Any thread may call it. Its lock guards the store set and the path sets;
// the primary and quickplay references never change after construction.
class DownloadStoreSet {
 public:
  using Callback = LocalStorage::Callback;
  using StorePtr = std::shared_ptr<LocalStorage>;
  // What an answer still on its way holds: the owner of this set and its
  // neighbours, alive until the answer has run.
  using KeepAlive = std::function<std::shared_ptr<const void>()>;

  // Missing or unusable locations simply get no store. The primary and the
  // quickplay location get the segment folders "00" to "ff".
  DownloadStoreSet(const std::filesystem::path& primaryPath,
                   const std::filesystem::path& quickplayPath,
                   const std::vector<std::filesystem::path>& additionalPaths, KeepAlive keepAlive,
                   const VolumeSpace& volume = VolumeSpace::system());
  DownloadStoreSet(const DownloadStoreSet&) = delete;
  DownloadStoreSet& operator=(const DownloadStoreSet&) = delete;

  // Empty when that location has no store.
  const StorePtr& primary() const { return mPrimaryStore; }
  // Why the primary location has no store: kStorageFull when its volume had
  // no room to make it, another error when it could not be opened; kNoError
  // when it has one.
  Error primaryOpenError() const { return mPrimaryOpenError; }
  const StorePtr& quickplay() const { return mQuickplayStore; }

  // The lock, for a MutexLock that the lock-rule check follows, and the
  // open stores, read under it. It is not recursive: a step taken with it
  // held calls only the steps that require it.
  Mutex& lock() PLENKOR_THREAD_ANNOTATION(lock_returned(mStoresLock)) { return mStoresLock; }
  const std::set<StorePtr>& stores() const PLENKOR_REQUIRES(mStoresLock) { return mStores; }

  // Destroys the database of the store whose folder is exactly `path`,
  // answers (folder as UTF-8, the destruction's error) on the calling thread
  // with the lock held, then removes the folder and forgets the store.
  // (path, kContentNotFound) when no store has that folder.
  void clear(const std::filesystem::path& path, const Callback& callback)
      PLENKOR_EXCLUDES(mStoresLock);
  void closeStores() PLENKOR_EXCLUDES(mStoresLock);
  StorePtr findStoreByPath(const std::filesystem::path& path) PLENKOR_EXCLUDES(mStoresLock);

 private:
  // Null when the store cannot be had; `why`, when given, then says why.
  StorePtr createStore(const std::filesystem::path& path, Error* why = nullptr)
      PLENKOR_EXCLUDES(mStoresLock);
  // The store answers its destruction before destroy returns; the answer
  // is handed to onStoreClearedLocked with the lock still held.
  void destroyStore(const StorePtr& store, const Callback& callback) PLENKOR_REQUIRES(mStoresLock);
  void onStoreClearedLocked(const Callback& callback, const std::string& text, const Error& error)
      PLENKOR_REQUIRES(mStoresLock);
  static void removePath(const std::filesystem::path& path);

  const KeepAlive mKeepAlive;
  // Where the free-space questions of every store go.
  const VolumeSpace& mVolume;
  StorePtr mPrimaryStore PLENKOR_NOT_GUARDED("set by the constructor, read-only after");
  StorePtr mQuickplayStore PLENKOR_NOT_GUARDED("set by the constructor, read-only after");
  Error mPrimaryOpenError PLENKOR_NOT_GUARDED("set by the constructor, read-only after") =
      Error::kNoError;
  Mutex mStoresLock;
  std::set<std::filesystem::path> mStorePaths PLENKOR_GUARDED_BY(mStoresLock);
  std::set<std::filesystem::path> mClearedPaths PLENKOR_GUARDED_BY(mStoresLock);
  std::set<StorePtr> mStores PLENKOR_GUARDED_BY(mStoresLock);
};

}  // namespace plenkor
