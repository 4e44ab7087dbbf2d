// The download store manager: makes its jobs and wires them, and forwards
// the lifecycle, the queries and the merges to the job that does each.
#include "storage/DownloadStoreManager.h"

#include "core/Log.h"
#include "core/Mutex.h"
#include "storage/DownloadStoreEntries.h"
#include "storage/DownloadStoreMerge.h"
#include "storage/DownloadStoreQueries.h"
#include "storage/DownloadStoreRemoval.h"
#include "storage/DownloadStoreSet.h"

namespace plenkor {

namespace {

namespace fs = std::filesystem;

// What the jobs' answers on their way hold: the manager, and with it every
// job and store.
DownloadStoreSet::KeepAlive keeperOf(DownloadStoreManager& manager) {
  // Captures a reference and asks for the shared pointer only when called. The constructor uses
  // this function before any shared pointer owns the manager, and shared_from_this would throw
  // std::bad_weak_ptr at that point. The manager must therefore be created under shared ownership
  // before a job calls the keeper.
  return [&manager] { return std::shared_ptr<const void>(manager.shared_from_this()); };
}

}  // namespace

// The members are built in the order the class declares them, and that order matters: the store
// set comes first because every other job takes a reference to it, and the queries come before the
// entries and the removal, which use them. Destruction runs in reverse, so no job outlives what it
// refers to. Queries and merge share the same page size.
DownloadStoreManager::DownloadStoreManager(const fs::path& primaryPath,
                                           const fs::path& quickplayPath,
                                           const std::vector<fs::path>& additionalPaths,
                                           int32_t pageSize, const VolumeSpace& volume)
    : mStoreSet(std::make_unique<DownloadStoreSet>(primaryPath, quickplayPath, additionalPaths,
                                                   keeperOf(*this), volume)),
      mQueries(std::make_unique<DownloadStoreQueries>(*mStoreSet, pageSize)),
      mEntries(std::make_unique<DownloadStoreEntries>(*mStoreSet, *mQueries)),
      mRemoval(std::make_unique<DownloadStoreRemoval>(*mStoreSet, *mQueries)),
      mMerge(std::make_unique<DownloadStoreMerge>(*mStoreSet, pageSize, keeperOf(*this))) {}

DownloadStoreManager::~DownloadStoreManager() {
  // Waits for an operation still running under either lock.
  MutexLock stores(mStoreSet->lock());
  // Both locks are local to this body and are released before the members, and the mutexes inside
  // them, are destroyed.
  MutexLock merging(mMerge->lock());
  ENGINE_LOG(trace) << "Destroy ~DownloadStoreManager";
}

// The callback can run while the store set's lock is held, so it should not call back into
// operations that need that lock.
void DownloadStoreManager::clear(const fs::path& path, const Callback& callback) {
  mStoreSet->clear(path, callback);
}

void DownloadStoreManager::closeStores() { mStoreSet->closeStores(); }

// The store comes back through the reference parameter as a shared pointer, so it stays alive for
// the caller even if the set forgets it afterwards.
bool DownloadStoreManager::findStoreWithCompletedTrack(const TrackURI& uri, StorePtr& store,
                                                       int32_t quality) {
  return mQueries->findStoreWithCompletedTrack(uri, store, quality);
}

int32_t DownloadStoreManager::getTrackQuality(const TrackURI& uri, int32_t quality) {
  return mQueries->getTrackQuality(uri, quality);
}

bool DownloadStoreManager::findTrack(const TrackURI& uri, int32_t quality) {
  return mQueries->findTrack(uri, quality);
}

// With copies at qualities 1 and 3, quality 0 checks the copy at 3 and says nothing about the one
// at 1.
bool DownloadStoreManager::hasWholeFragments(const TrackURI& uri, int32_t quality, bool readBytes) {
  return mQueries->hasWholeFragments(uri, quality, readBytes);
}

bool DownloadStoreManager::isInQuickplayStore(const TrackURI& uri, int32_t quality) {
  return mQueries->isInQuickplayStore(uri, quality);
}

std::vector<TrackQualityEntry> DownloadStoreManager::getTracks(int32_t offset) {
  return mQueries->getTracks(offset);
}

std::vector<TrackQualityEntry> DownloadStoreManager::getQuickplayTracks(int32_t offset) {
  return mQueries->getQuickplayTracks(offset);
}

int32_t DownloadStoreManager::getTrackCountByQuality(int32_t quality) {
  return mQueries->getTrackCountByQuality(quality);
}

uint64_t DownloadStoreManager::countCompletedTracks() { return mQueries->countCompletedTracks(); }

std::string DownloadStoreManager::getAnyCompletedTrack() {
  return mQueries->getAnyCompletedTrack();
}

std::vector<StorageInfo> DownloadStoreManager::getStorageInfo() {
  return mQueries->getStorageInfo();
}

// These sizes are in bytes while getStorageInfo reports whole MB, so the two lists cannot be
// compared or added without converting.
std::vector<StorageInfo> DownloadStoreManager::getDownloadFolderInfo() {
  return mQueries->getDownloadFolderInfo();
}

uint64_t DownloadStoreManager::getSize() { return mQueries->getSize(); }

uint64_t DownloadStoreManager::getQuickplaySize() { return mQueries->getQuickplaySize(); }

uint64_t DownloadStoreManager::getDatabaseSizes() { return mQueries->getDatabaseSizes(); }

// The map has one value per track id, so a track with substitute entries in two stores still
// appears once.
std::map<std::string, std::string> DownloadStoreManager::getAllSubstituteZelns() {
  return mQueries->getAllSubstituteZelns();
}

DownloadStoreManager::StorePtr DownloadStoreManager::findStoreByPath(const fs::path& path) {
  return mStoreSet->findStoreByPath(path);
}

void DownloadStoreManager::merge(const fs::path& path, const MergeProgressCallback& onProgress,
                                 const MergeCompleteCallback& onComplete) {
  mMerge->merge(path, onProgress, onComplete);
}

void DownloadStoreManager::mergeSecondaryStore(const std::string& trackId, int32_t quality,
                                               const MergeProgressCallback& onProgress,
                                               const MergeCompleteCallback& onComplete,
                                               const fs::path& sourcePath, int32_t totalTracks) {
  mMerge->mergeSecondaryStore(trackId, quality, onProgress, onComplete, sourcePath, totalTracks);
}

// The answer may be out of date once returned, as a merge can start or end on another thread.
// Callers of merge must still handle kDownloadInProgress.
bool DownloadStoreManager::isMergeInProgress() { return mMerge->isMergeInProgress(); }

Error DownloadStoreManager::primaryStoreError() const { return mStoreSet->primaryOpenError(); }

}  // namespace plenkor
