// The download store manager: its stores (one per location) and their
// lifecycle, the entries of one track, and the texts of its keys. Beside it:
//   DownloadStoreManagerQueries.cpp  what is stored: qualities, pages, sizes
//   DownloadStoreManagerRemoval.cpp  removal of tracks and qualities
//   DownloadStoreManagerMerge.cpp    merge of a location into the primary store
#include "storage/DownloadStoreManager.h"

#include "core/Log.h"
#include "core/TrackURI.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadReasonCodes.h"
#include "storage/DownloadStoreManagerInternal.h"
#include "storage/Filesystem.h"
#include "storage/LoadTimeValues.h"
#include "storage/ManifestIdentifier.h"
#include "storage/PlayerAudioQualityNames.h"
#include "storage/SubstituteIdentifier.h"
#include "storage/TrackAudioIdentifier.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

namespace plenkor {

using namespace store_manager;

namespace {

namespace fs = std::filesystem;

TrackURI toTrackUri(const URI& uri) { return TrackURI(uri.toString()); }

}  // namespace

// ---------------------------------------------------------------------------
// Locations and lifecycle

DownloadStoreManager::DownloadStoreManager(const fs::path& primaryPath,
                                           const fs::path& quickplayPath,
                                           const std::vector<fs::path>& additionalPaths,
                                           int32_t pageSize)
    : mStoreSet(std::make_unique<DownloadStoreSet>(
          primaryPath, quickplayPath, additionalPaths,
          [this] { return std::shared_ptr<const void>(shared_from_this()); })),
      mQueries(std::make_unique<DownloadStoreQueries>(*mStoreSet, pageSize)),
      mPageSize(pageSize) {}

DownloadStoreManager::~DownloadStoreManager() {
  // Waits for an operation still running under either lock.
  BaseLock::Guard stores(mStoreSet->lock());
  BaseLock::Guard merging(mMergeLock);
  ENGINE_LOG(trace) << "Destroy ~DownloadStoreManager";
}

void DownloadStoreManager::clear(const fs::path& path, const Callback& callback) {
  mStoreSet->clear(path, callback);
}

void DownloadStoreManager::closeStores() { mStoreSet->closeStores(); }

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

std::vector<StorageInfo> DownloadStoreManager::getDownloadFolderInfo() {
  return mQueries->getDownloadFolderInfo();
}

uint64_t DownloadStoreManager::getSize() { return mQueries->getSize(); }

uint64_t DownloadStoreManager::getQuickplaySize() { return mQueries->getQuickplaySize(); }

uint64_t DownloadStoreManager::getDatabaseSizes() { return mQueries->getDatabaseSizes(); }

std::map<std::string, std::string> DownloadStoreManager::getAllSubstituteZelns() {
  return mQueries->getAllSubstituteZelns();
}

DownloadStoreManager::StorePtr DownloadStoreManager::findStoreByPath(const fs::path& path) {
  return mStoreSet->findStoreByPath(path);
}

// ---------------------------------------------------------------------------
// Entries of one track

void DownloadStoreManager::readEntry(const std::string& key, const TrackURI& uri,
                                     int32_t quality, const Callback& callback) {
  StorePtr store;
  if (!findStoreWithCompletedTrack(uri, store, quality)) {
    logNotFound(uri);
    callback(std::string(), Error::kContentNotFound);
    return;
  }
  store->getAsync(key, callback);
}

void DownloadStoreManager::getManifest(const ManifestIdentifier& identifier,
                                       const Callback& callback) {
  readEntry(identifier.getKey(), toTrackUri(identifier.getURI()), 0, callback);
}

void DownloadStoreManager::getInitSegment(const TrackAudioIdentifier& identifier,
                                          const Callback& callback) {
  readEntry(identifier.getKey(), toTrackUri(identifier.getURI()),
            static_cast<int32_t>(identifier.getQuality()), callback);
}

void DownloadStoreManager::getSegment(const TrackAudioIdentifier& identifier,
                                      const Callback& callback) {
  readEntry(identifier.getKey(), toTrackUri(identifier.getURI()),
            static_cast<int32_t>(identifier.getQuality()), callback);
}

void DownloadStoreManager::getSubstituteZeln(const SubstituteIdentifier& identifier,
                                             const Callback& callback) {
  readEntry(identifier.getKey(), toTrackUri(identifier.getURI()), 0, callback);
}

DownloadStoreManager::StorePtr DownloadStoreManager::writeTarget(int32_t reason) const {
  return reason == kQuickPlayReason && mStoreSet->quickplay() ? mStoreSet->quickplay()
                                                              : mStoreSet->primary();
}

void DownloadStoreManager::setCompleted(const CompletedIdentifier& identifier, int32_t reason,
                                        const Callback& callback) {
  // Reason 8 writes only into the quickplay store.
  setValueInStore(reason == kQuickPlayReason ? mStoreSet->quickplay() : mStoreSet->primary(),
                  identifier.getKey(), std::string(), callback);
}

void DownloadStoreManager::setManifest(const ManifestIdentifier& identifier, int32_t reason,
                                       const std::string& value, const Callback& callback) {
  setValueInStore(writeTarget(reason), identifier.getKey(), value, callback);
}

void DownloadStoreManager::setSegment(const TrackAudioIdentifier& identifier, int32_t reason,
                                      const std::string& value, const Callback& callback) {
  setValueInStore(writeTarget(reason), identifier.getKey(), value, callback);
}

void DownloadStoreManager::setSubstituteZeln(const SubstituteIdentifier& identifier,
                                             const std::string& value, const Callback& callback) {
  setValueInStore(mStoreSet->primary(), identifier.getKey(), value, callback);
}

void DownloadStoreManager::setValueInStore(const StorePtr& store, const std::string& key,
                                           const std::string& value, const Callback& callback) {
  bool exists = false;
  if (store) {
    std::error_code error;
    exists = fs::exists(store->getPath(), error);
    if (error && error != std::errc::no_such_file_or_directory) {
      ENGINE_LOG(error) << "Could not determine the existence of local store location due to "
                           "exception "
                        << error.message();
      callback(std::string(), Error::kFileOpenFailed);
      return;
    }
  }
  if (!exists) {
    ENGINE_LOG(error) << "The local store location was not properly created. Create it and then "
                         "try to download again";
    callback(std::string(), Error::kFileOpenFailed);
    return;
  }
  store->setAsync(key, value, callback);
}

}  // namespace plenkor
