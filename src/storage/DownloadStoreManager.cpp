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

constexpr char kCatalogueScheme[] = "zeln";

TrackURI toTrackUri(const URI& uri) { return TrackURI(uri.toString()); }

}  // namespace

// ---------------------------------------------------------------------------
// Locations and lifecycle

DownloadStoreManager::DownloadStoreManager(const fs::path& primaryPath,
                                           const fs::path& quickplayPath,
                                           const std::vector<fs::path>& additionalPaths,
                                           int32_t pageSize)
    : mPageSize(pageSize) {
  if (!primaryPath.empty()) createSegmentFolders(primaryPath);
  mPrimaryStore = createStore(primaryPath);
  // Recovering a damaged database empties its folder: make the segment
  // folders again, or every segment write would fail.
  if (mPrimaryStore) createSegmentFolders(primaryPath);

  std::error_code error;
  if (!quickplayPath.empty() && fs::exists(quickplayPath, error)) {
    createSegmentFolders(quickplayPath);
    mQuickplayStore = createStore(quickplayPath);
    if (mQuickplayStore) createSegmentFolders(quickplayPath);
  } else {
    ENGINE_LOG(info) << "Quickplay location was not created " << quickplayPath.string();
  }

  for (const fs::path& path : additionalPaths) {
    if (fs::exists(path, error)) createStore(path);
  }
}

DownloadStoreManager::~DownloadStoreManager() {
  // Waits for an operation still running under either lock.
  mStoresLock.lock();
  mMergeLock.lock();
  ENGINE_LOG(trace) << "Destroy ~DownloadStoreManager";
  mMergeLock.unlock();
  mStoresLock.unlock();
}

void DownloadStoreManager::createSegmentFolders(const fs::path& path) {
  for (int bucket = 0; bucket < 256; ++bucket) {
    char name[3];
    std::snprintf(name, sizeof(name), "%02x", bucket);
    const fs::path folder = path / name;
    std::error_code error;
    if (!fs::exists(folder, error)) Filesystem::createDirectories(folder);
  }
}

namespace {

// What a process that ended mid-download left: a track's parts at a quality
// without the completed entry that makes them findable, and the manifest of
// a track with no completed entry. Nothing continues such a download after
// a restart, so they only take space. Runs as the store first opens in the
// process, before any download writes to it: a store opened again while
// downloads run holds their parts.
void removeHalfStoredTracks(LocalStorage& store) {
  static std::mutex sOpenedLock;
  static std::set<fs::path> sOpened;
  {
    std::lock_guard<std::mutex> lock(sOpenedLock);
    if (!sOpened.insert(store.getPath().lexically_normal()).second) return;
  }
  std::string page;
  const std::string completedPrefix = std::string(kCompletedKeyWord) + kKeySeparator;
  if (store.getKeysPage(page, completedPrefix, 0, -1) != Error::kNoError) return;
  // "<track id>.<quality name>" of a completed entry; an AAC download
  // recorded its completed entry as Unknown and its parts as High.
  const auto copyOf = [](const std::string& completedKey) -> std::optional<std::string> {
    const auto parts = CompletedIdentifier::parse(completedKey);
    if (!parts) return std::nullopt;
    const int32_t quality = parts->quality == PlayerAudioQuality::Unknown
                                ? kHighQuality
                                : static_cast<int32_t>(parts->quality);
    return parts->host + kKeySeparator + qualityName(quality);
  };
  std::set<std::string> finished;
  for (const std::string& key : LocalStorage::getKeys(page)) {
    if (const auto copy = copyOf(key)) finished.insert(*copy);
  }
  // A completed entry stands for a whole copy: its init segment and its
  // fragments, each with its file. One without them (a removal of that
  // copy cut short, a file lost) would be answered as stored and could not
  // play, while another quality or a new download could: it goes, with
  // what is left of that copy.
  std::set<std::string> whole;
  std::set<std::string> broken;
  std::string everything;
  if (!finished.empty() && store.getKeysPage(everything, "", 0, -1) == Error::kNoError) {
    std::set<std::string> initialised;
    std::set<std::string> fragmented;
    for (const std::string& key : LocalStorage::getKeys(everything)) {
      const std::string::size_type last = key.rfind(kKeySeparator);
      if (last == std::string::npos || finished.count(key.substr(0, last)) == 0) continue;
      const std::string copy = key.substr(0, last);
      const std::string part = key.substr(last + 1);
      if (part == kInitSegmentKeyWord) {
        initialised.insert(copy);
      } else if (LocalStorage::isSegmentKey(key)) {
        std::error_code probe;
        if (fs::exists(store.segmentFilePath(key), probe)) {
          fragmented.insert(copy);
        } else {
          broken.insert(copy);
        }
      }
    }
    for (const std::string& copy : finished) {
      if (initialised.count(copy) == 0 || fragmented.count(copy) == 0) broken.insert(copy);
    }
    for (const std::string& copy : broken) {
      ENGINE_LOG(warning) << "Removing the completed entry of " << copy << " from "
                          << store.getPath().string() << ": its parts are missing";
    }
  }
  std::set<std::string> finishedTracks;
  for (const std::string& copy : finished) {
    if (broken.count(copy) == 0) finishedTracks.insert(copy.substr(0, copy.find(kKeySeparator)));
  }
  for (const std::string& copy : broken) finished.erase(copy);
  const auto unwanted = [&](const std::string& key) {
    if (key.compare(0, completedPrefix.size(), completedPrefix) == 0) {
      const auto copy = copyOf(key);
      return copy && broken.count(*copy) != 0;
    }
    const std::string::size_type first = key.find(kKeySeparator);
    if (first == std::string::npos || first == 0) return false;
    const std::string trackId = key.substr(0, first);
    if (trackId == kSubstituteKeyWord) return false;
    const std::string::size_type second = key.find(kKeySeparator, first + 1);
    if (second == std::string::npos) {
      return key.compare(first + 1, std::string::npos, kManifestKeyWord) == 0 &&
             finishedTracks.count(trackId) == 0;
    }
    const std::string quality = key.substr(first + 1, second - first - 1);
    if (!playerAudioQualityFromString(quality)) return false;
    return finished.count(key.substr(0, second)) == 0;
  };
  if (store.removeKeysWhere(unwanted) != Error::kNoError) {
    ENGINE_LOG(error) << "Could not remove half-stored tracks from " << store.getPath().string();
  }
}

}  // namespace

DownloadStoreManager::StorePtr DownloadStoreManager::createStore(const fs::path& path) {
  std::error_code existsError;
  if (!fs::exists(path, existsError)) {
    if (path.empty()) {
      ENGINE_LOG(warning) << "Download location was an empty string and thus does not exist";
      return nullptr;
    }
    ENGINE_LOG(debug) << "Download location at " << path.string() << " does not yet exist.";
  }
  BaseLock::Guard held(mStoresLock);
  try {
    auto store = std::make_shared<LocalStorage>(path);
    // The store logs why it could not open.
    if (store->open() != Error::kNoError) return nullptr;
    removeHalfStoredTracks(*store);
    mStores.insert(store);
    mStorePaths.insert(path);
    return store;
  } catch (const std::exception& exception) {
    ENGINE_LOG(error) << "Could not create LocalStorage object due to exception "
                      << exception.what();
    return nullptr;
  }
}

void DownloadStoreManager::clear(const fs::path& path, const Callback& callback) {
  BaseLock::Guard held(mStoresLock);
  if (mStores.empty()) {
    ENGINE_LOG(warning) << "Attepting to clear without any configured LocalStores";
  }
  for (auto it = mStores.begin(); it != mStores.end(); ++it) {
    if ((*it)->getPath().native() != path.native()) continue;
    const StorePtr store = *it;
    destroyStore(store, callback);
    removePath(path);
    mStores.erase(store);
    return;
  }
  callback(Filesystem::toUtf8(path), Error::kContentNotFound);
}

void DownloadStoreManager::destroyStore(const StorePtr& store, const Callback& callback) {
  auto self = shared_from_this();
  // The answer names the folder also when nothing could be destroyed.
  const std::string folder = Filesystem::toUtf8(store->getPath());
  store->destroy([self, callback, folder](const std::string&, const Error& error) {
    self->onStoreCleared(callback, folder, error);
  });
}

void DownloadStoreManager::onStoreCleared(const Callback& callback, const std::string& text,
                                          const Error& error) {
  BaseLock::Guard held(mStoresLock);
  if (error != Error::kNoError) {
    ENGINE_LOG(error) << "Something wrong happened while clearing the database. Error: " << error;
  } else {
    mClearedPaths.insert(Filesystem::toPath(text));
    if (mClearedPaths == mStorePaths) {
      mClearedPaths.clear();
      mStorePaths.clear();
    }
  }
  callback(text, error);
}

void DownloadStoreManager::removePath(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) {
    ENGINE_LOG(error) << "Got exception when removing the path: " << path.string()
                      << " Exception: " << error.message();
  }
}

void DownloadStoreManager::closeStores() {
  BaseLock::Guard held(mStoresLock);
  for (const StorePtr& store : mStores) store->close();
}

uint64_t DownloadStoreManager::getDatabaseSizes() {
  BaseLock::Guard held(mStoresLock);
  uint64_t sum = 0;
  for (const StorePtr& store : mStores) {
    try {
      // Only the root directories are compared: every store with an
      // absolute folder counts with an absolute primary folder.
      if (!mPrimaryStore ||
          mPrimaryStore->getPath().root_directory() == store->getPath().root_directory()) {
        sum += static_cast<uint64_t>(store->getSizeMB());
      }
    } catch (const std::exception&) {
      ENGINE_LOG(warning) << "Could not determine root directory of local store "
                          << store->getPath().string();
    }
  }
  return sum;
}

// ---------------------------------------------------------------------------
// Entries of one track

bool DownloadStoreManager::findStoreWithCompletedTrack(const TrackURI& uri, StorePtr& store,
                                                       int32_t quality) {
  BaseLock::Guard held(mStoresLock);
  if (quality == 0) {
    quality = getTrackQuality(uri);
    if (quality == 0) return false;
  }
  const std::vector<std::string> keys = completedKeys(uri, quality);
  for (const StorePtr& candidate : mStores) {
    if (std::any_of(keys.begin(), keys.end(),
                    [&candidate](const std::string& key) { return candidate->contains(key); })) {
      ENGINE_LOG(trace) << "Completed track found for " << uri.toString() << " at quality "
                        << qualityName(quality);
      store = candidate;
      return true;
    }
  }
  ENGINE_LOG(debug) << "Completed track not found for " << uri.toString() << " at quality "
                    << qualityName(quality);
  return false;
}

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
  return reason == kQuickPlayReason && mQuickplayStore ? mQuickplayStore : mPrimaryStore;
}

void DownloadStoreManager::setCompleted(const CompletedIdentifier& identifier, int32_t reason,
                                        const Callback& callback) {
  // Reason 8 writes only into the quickplay store.
  setValueInStore(reason == kQuickPlayReason ? mQuickplayStore : mPrimaryStore,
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
  setValueInStore(mPrimaryStore, identifier.getKey(), value, callback);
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

// ---------------------------------------------------------------------------
// Key texts

int32_t DownloadStoreManager::qualityFromCompletedKey(const std::string& key) {
  const std::string::size_type last = key.rfind(kKeySeparator);
  if (last == std::string::npos) return 0;
  const std::optional<PlayerAudioQuality> quality =
      playerAudioQualityFromString(key.substr(last + 1));
  if (quality == PlayerAudioQuality::Unknown) return kHighQuality;
  return quality ? static_cast<int32_t>(*quality) : 0;
}

std::string DownloadStoreManager::trackUriFromCompletedKey(const std::string& key) {
  const std::string::size_type first = key.find(kKeySeparator);
  const std::string::size_type last = key.rfind(kKeySeparator);
  if (first == std::string::npos || last == first) return std::string();
  return std::string(kCatalogueScheme) + "://" + key.substr(first + 1, last - first - 1);
}

std::string DownloadStoreManager::stripSubstitutePrefix(const std::string& key) {
  const std::string::size_type skip = std::string(kSubstituteKeyWord).size() + 1;
  return key.size() > skip ? key.substr(skip) : std::string();
}

std::string DownloadStoreManager::makeCompletedTrackPrefix(const TrackURI& uri) {
  return CompletedIdentifier::prefixFor(uri) + kKeySeparator;
}

}  // namespace plenkor
