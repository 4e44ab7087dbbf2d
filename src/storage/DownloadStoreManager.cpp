#include "storage/DownloadStoreManager.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "storage/CompletedIdentifier.h"
#include "storage/Filesystem.h"
#include "storage/LoadTimeValues.h"
#include "storage/ManifestIdentifier.h"
#include "storage/PlayerAudioQualityNames.h"
#include "storage/SubstituteIdentifier.h"
#include "storage/TrackAudioIdentifier.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

constexpr int32_t kQuickPlayReason = 8;
// Keys of a merging track copied at a time, each in an IO task of its own
// (read, then write): work posted beside a merge waits for at most this many
// copies, and the merge holds at most this many values.
constexpr int32_t kMergeCopiesInFlight = 1;
// Most substitute keys read from one store.
constexpr int32_t kSubstituteKeyLimit = 50000;
constexpr char kCompletedMapKey[] = "completed_map";
constexpr char kCatalogueScheme[] = "zeln";

// Best first: the highest value wins when a track is stored at several.
constexpr int32_t kQualitiesHighestFirst[] = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
// The lossless qualities first, then the lossy ones from High down.
constexpr int32_t kQualitiesSearchOrder[] = {4, 5, 6, 7, 8, 9, 10, 11, 3, 2, 1};

std::string qualityName(int32_t quality) {
  return toString(static_cast<PlayerAudioQuality>(quality));
}

TrackURI toTrackUri(const URI& uri) { return TrackURI(uri.toString()); }

// A download of a representation without a quality code stores its parts
// under High. Earlier ones recorded its completed entry as "Unknown": such an
// entry marks a track stored at High, so records already on disk stay found.
constexpr int32_t kHighQuality = static_cast<int32_t>(PlayerAudioQuality::High);

// The completed keys that record the track at the quality (never 0).
std::vector<std::string> completedKeys(const TrackURI& uri, int32_t quality) {
  std::vector<std::string> keys{
      CompletedIdentifier(uri, static_cast<PlayerAudioQuality>(quality)).getKey()};
  if (quality == kHighQuality) {
    keys.push_back(CompletedIdentifier(uri, PlayerAudioQuality::Unknown).getKey());
  }
  return keys;
}

void logNotFound(const TrackURI& uri) {
  ENGINE_LOG(error) << "Could not find track " << uri.toString() << " in any of the databases";
}

// Refuses a track without an id: its key prefix would match other tracks'
// entries (or every entry of a store).
bool refuseEmptyId(const TrackURI& uri, const DownloadStoreManager::Callback& callback) {
  if (!uri.getHost().empty()) return false;
  ENGINE_LOG(error) << "Refused the track " << uri.toString() << ": it has no track id";
  callback(std::string(), Error::kBadRequest);
  return true;
}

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
  std::set<std::string> finished;  // "<track id>.<quality name>"
  std::set<std::string> finishedTracks;
  for (const std::string& key : LocalStorage::getKeys(page)) {
    if (const auto parts = CompletedIdentifier::parse(key)) {
      // An AAC download recorded its completed entry as Unknown and its parts as High.
      const int32_t quality = parts->quality == PlayerAudioQuality::Unknown
                                  ? kHighQuality
                                  : static_cast<int32_t>(parts->quality);
      finished.insert(parts->host + kKeySeparator + qualityName(quality));
      finishedTracks.insert(parts->host);
    }
  }
  const auto unwanted = [&](const std::string& key) {
    if (key.compare(0, completedPrefix.size(), completedPrefix) == 0) return false;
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
  auto held = mStoresLock.scopedUnlock();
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
  auto held = mStoresLock.scopedUnlock();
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
  auto held = mStoresLock.scopedUnlock();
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
  auto held = mStoresLock.scopedUnlock();
  for (const StorePtr& store : mStores) store->close();
}

uint64_t DownloadStoreManager::getDatabaseSizes() {
  auto held = mStoresLock.scopedUnlock();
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
  auto held = mStoresLock.scopedUnlock();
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
// Queries

int32_t DownloadStoreManager::getTrackQuality(const TrackURI& uri, int32_t /*quality*/) {
  for (int32_t quality : kQualitiesHighestFirst) {
    StorePtr store;
    if (findStoreWithCompletedTrack(uri, store, quality)) return quality;
  }
  return 0;
}

bool DownloadStoreManager::findTrack(const TrackURI& uri, int32_t quality) {
  ENGINE_LOG(info) << "Checking offline stores for " << uri.toString()
                   << " quality: " << qualityName(quality);
  StorePtr store;
  if (quality != 0) return findStoreWithCompletedTrack(uri, store, quality);
  for (int32_t candidate : kQualitiesSearchOrder) {
    if (findStoreWithCompletedTrack(uri, store, candidate)) return true;
  }
  return false;
}

bool DownloadStoreManager::isInQuickplayStore(const TrackURI& uri, int32_t quality) {
  if (!mQuickplayStore || uri.toString().empty() || uri.getHost().empty()) return false;
  if (quality != 0) {
    const std::vector<std::string> keys = completedKeys(uri, quality);
    return std::any_of(keys.begin(), keys.end(),
                       [this](const std::string& key) { return mQuickplayStore->contains(key); });
  }
  const std::string prefix = makeCompletedTrackPrefix(uri);
  std::string page;
  if (mQuickplayStore->getKeysPage(page, prefix, 0, mPageSize) != Error::kNoError) return false;
  const std::vector<std::string> keys = LocalStorage::getKeys(page);
  if (keys.empty()) {
    ENGINE_LOG(debug) << "No keys found";
    return false;
  }
  if (keys.front().find(prefix) == std::string::npos) return false;
  ENGINE_LOG(debug) << "Found entry for " << prefix;
  return true;
}

void DownloadStoreManager::forEachKeyPage(
    const StorePtr& store, const std::string& prefix,
    const std::function<bool(const std::vector<std::string>&)>& fn,
    const std::function<void(const Error&)>& onError) {
  for (int32_t first = 0;; first += mPageSize) {
    std::string page;
    const Error error = store->getKeysPage(page, prefix, first, first + mPageSize);
    // A store that answers nothing has no more keys to give.
    if (page.empty()) return;
    if (error != Error::kNoError) {
      onError(error);
      return;
    }
    const std::vector<std::string> keys = LocalStorage::getKeys(page);
    if (keys.empty() || !fn(keys)) return;
  }
}

std::vector<TrackQualityEntry> DownloadStoreManager::getCompletedTracksPage(const StorePtr& store,
                                                                            int32_t first,
                                                                            int32_t end) {
  std::vector<TrackQualityEntry> entries;
  if (!store) {
    ENGINE_LOG(warning) << "The local store was never set";
    return entries;
  }
  std::string page;
  const Error error = store->getKeysPage(page, kCompletedKeyWord, first, end);
  if (error != Error::kNoError) {
    ENGINE_LOG(warning) << "Could not find completed tracks. " << error;
    return entries;
  }
  for (const std::string& key : LocalStorage::getKeys(page)) {
    if (key.empty() || key == kCompletedMapKey) continue;
    entries.emplace_back(qualityFromCompletedKey(key), trackUriFromCompletedKey(key));
  }
  return entries;
}

std::vector<TrackQualityEntry> DownloadStoreManager::getQuickplayTracks(int32_t offset) {
  return getCompletedTracksPage(mQuickplayStore, offset, offset + mPageSize);
}

std::vector<TrackQualityEntry> DownloadStoreManager::getTracks(int32_t offset) {
  auto held = mStoresLock.scopedUnlock();
  std::vector<TrackQualityEntry> result;
  // Counts pages, whole, over all stores in visiting order: pages are
  // skipped until it reaches the offset.
  int64_t counted = 0;
  const size_t pageSize = static_cast<size_t>(mPageSize);
  for (const StorePtr& store : mStores) {
    for (int32_t first = 0; result.size() < pageSize; first += mPageSize) {
      std::vector<TrackQualityEntry> page = getCompletedTracksPage(store, first, first + mPageSize);
      if (page.empty()) break;
      if (counted >= offset) result.insert(result.end(), page.begin(), page.end());
      counted += mPageSize;
    }
  }
  return result;
}

int32_t DownloadStoreManager::countCompletedTracksInStore(const StorePtr& store) {
  int32_t count = 0;
  forEachKeyPage(
      store, kCompletedKeyWord,
      [&](const std::vector<std::string>& keys) {
        for (const std::string& key : keys) {
          if (key != kCompletedMapKey) ++count;
        }
        return true;
      },
      [](const Error& error) {
        ENGINE_LOG(warning) << "Could not find any completed tracks " << error;
      });
  return count;
}

uint64_t DownloadStoreManager::countCompletedTracks() {
  auto held = mStoresLock.scopedUnlock();
  uint64_t count = 0;
  for (const StorePtr& store : mStores) count += countCompletedTracksInStore(store);
  return count;
}

int32_t DownloadStoreManager::getTrackCountByQuality(int32_t quality) {
  auto held = mStoresLock.scopedUnlock();
  int32_t count = 0;
  for (const StorePtr& store : mStores) {
    forEachKeyPage(
        store, kCompletedKeyWord,
        [&](const std::vector<std::string>& keys) {
          for (const std::string& key : keys) {
            if (qualityFromCompletedKey(key) == quality) ++count;
          }
          return true;
        },
        [](const Error& error) {
          ENGINE_LOG(error) << "Could not find completed tracks. " << error;
        });
  }
  return count;
}

std::string DownloadStoreManager::getAnyCompletedTrack() {
  auto held = mStoresLock.scopedUnlock();
  for (const StorePtr& store : mStores) {
    std::string page;
    const Error error = store->getKeysPage(page, kCompletedKeyWord, 0, mPageSize);
    if (error != Error::kNoError) {
      ENGINE_LOG(warning) << "Could not find any completed tracks " << error;
      continue;
    }
    const std::vector<std::string> keys = LocalStorage::getKeys(page);
    if (keys.empty()) continue;
    std::string uri = trackUriFromCompletedKey(keys.front());
    if (!uri.empty()) return uri;
  }
  return std::string();
}

std::vector<StorageInfo> DownloadStoreManager::describeStores(bool folderSizes) {
  auto held = mStoresLock.scopedUnlock();
  std::vector<StorageInfo> infos;
  for (const StorePtr& store : mStores) {
    StorageInfo info;
    if (folderSizes) {
      Filesystem::getFolderSize(store->getPath(), info.size, false);
    } else {
      info.size = static_cast<uint64_t>(store->getSizeMB());
    }
    info.path = store->getPath().string();
    info.completedTrackCount = countCompletedTracksInStore(store);
    infos.push_back(std::move(info));
  }
  return infos;
}

std::vector<StorageInfo> DownloadStoreManager::getStorageInfo() { return describeStores(false); }

std::vector<StorageInfo> DownloadStoreManager::getDownloadFolderInfo() {
  return describeStores(true);
}

uint64_t DownloadStoreManager::getSize() {
  auto held = mStoresLock.scopedUnlock();
  uint64_t sum = 0;
  for (const StorePtr& store : mStores) sum += static_cast<uint64_t>(store->getSizeMB());
  return sum;
}

uint64_t DownloadStoreManager::getQuickplaySize() {
  return mQuickplayStore ? static_cast<uint64_t>(mQuickplayStore->getSizeMB()) : 0;
}

std::vector<std::string> DownloadStoreManager::getSubstituteKeys(const StorePtr& store) {
  if (!store) {
    ENGINE_LOG(warning) << "The local store was never set";
    return {};
  }
  std::string page;
  const Error error = store->getKeysPage(page, kSubstituteKeyWord, 0, kSubstituteKeyLimit);
  if (error != Error::kNoError) {
    ENGINE_LOG(warning) << "Could not find substitute zelns " << error;
    return {};
  }
  return LocalStorage::getKeys(page);
}

std::map<std::string, std::string> DownloadStoreManager::getAllSubstituteZelns() {
  auto held = mStoresLock.scopedUnlock();
  std::map<std::string, std::string> substitutes;
  for (const StorePtr& store : mStores) {
    for (const std::string& key : getSubstituteKeys(store)) {
      // readValue answers before it returns on the IO thread.
      store->readValue(key, [&](const std::string& value, const Error&) {
        substitutes[stripSubstitutePrefix(key)] = value;
      });
    }
  }
  return substitutes;
}

DownloadStoreManager::StorePtr DownloadStoreManager::findStoreByPath(const fs::path& path) {
  auto held = mStoresLock.scopedUnlock();
  for (const StorePtr& store : mStores) {
    if (store->getPath().native() == path.native()) return store;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Removal

void DownloadStoreManager::removeTrack(const TrackURI& uri, const Callback& callback,
                                       bool quickplay) {
  if (refuseEmptyId(uri, callback)) return;
  std::vector<StorePtr> stores;
  if (quickplay) {
    if (mQuickplayStore) stores.push_back(mQuickplayStore);
  } else {
    stores = storesWithCompletedTrack(uri);
  }
  if (stores.empty()) {
    logNotFound(uri);
    callback(std::string(), Error::kContentNotFound);
    return;
  }
  // A track may be stored in several locations (at different qualities, or
  // twice after an interrupted merge): it goes from each, and the callback
  // hears once, with the first failure.
  struct Removal {
    size_t waiting;
    Error error = Error::kNoError;
    std::mutex lock;
  };
  auto removal = std::make_shared<Removal>();
  removal->waiting = stores.size();
  const Callback answer = [removal, callback](const std::string& key, const Error& error) {
    Error result = Error::kNoError;
    {
      std::lock_guard<std::mutex> held(removal->lock);
      if (error.isError() && !removal->error.isError()) removal->error = error;
      if (--removal->waiting != 0) return;
      result = removal->error;
    }
    callback(key, result);
  };
  for (const StorePtr& store : stores) removeTrackFromStore(uri, answer, store);
}

std::vector<DownloadStoreManager::StorePtr> DownloadStoreManager::storesWithCompletedTrack(
    const TrackURI& uri) {
  auto held = mStoresLock.scopedUnlock();
  const std::string prefix = makeCompletedTrackPrefix(uri);
  std::vector<StorePtr> found;
  for (const StorePtr& store : mStores) {
    std::string page;
    if (store->getKeysPage(page, prefix, 0, 1) == Error::kNoError &&
        !LocalStorage::getKeys(page).empty()) {
      found.push_back(store);
    }
  }
  return found;
}

void DownloadStoreManager::removeTrackFromStore(const TrackURI& uri, const Callback& callback,
                                                const StorePtr& store) {
  removeTrackKeys(uri.getHost(), callback, store);
}

void DownloadStoreManager::removeTrackKeys(const std::string& trackId, const Callback& callback,
                                           const StorePtr& store) {
  // The completed entries and the track's other entries go in one write: a
  // kill never leaves a completed entry without its parts, nor parts that
  // nothing records.
  store->removeAsync(
      std::vector<std::string>{
          std::string(kCompletedKeyWord) + kKeySeparator + trackId + kKeySeparator,
          trackId + kKeySeparator},
      [callback](const std::string& key, const Error& error) {
        if (error != Error::kNoError) {
          ENGINE_LOG(error) << "Could not reset completed track. Error " << error;
        }
        callback(key, error);
      });
}

void DownloadStoreManager::removeTrackQuality(const TrackURI& uri, int32_t quality,
                                              const Callback& callback, const StorePtr& given) {
  if (refuseEmptyId(uri, callback)) return;
  StorePtr store = given;
  if (!store) findStoreWithCompletedTrack(uri, store, quality);
  if (!store) {
    ENGINE_LOG(error) << "Could not find track " << uri.toString() << " with quality "
                      << qualityName(quality) << " in any of the databases";
    callback(std::string(), Error::kContentNotFound);
    return;
  }
  const std::string audioPrefix =
      TrackAudioIdentifier(uri, static_cast<PlayerAudioQuality>(quality)).getKey();
  ENGINE_LOG(debug) << "Removing " << audioPrefix << " from database";
  store->removeAsync(audioPrefix + kKeySeparator, callback);
  const std::vector<std::string> completed = completedKeys(uri, quality);
  store->removeAsync(completed.front(), callback);
  for (size_t i = 1; i < completed.size(); ++i) {
    store->removeAsync(completed[i], [](const std::string&, const Error& error) {
      if (error != Error::kNoError) {
        ENGINE_LOG(error) << "Could not reset completed track. Error " << error;
      }
    });
  }
}

void DownloadStoreManager::removeTrackQualityInStore(const TrackURI& uri, int32_t quality,
                                                     const Callback& callback, bool quickplay) {
  // Where a write of that kind went: quickplay writes fall back to the
  // primary store when there is no quickplay store.
  const StorePtr store = quickplay && mQuickplayStore ? mQuickplayStore : mPrimaryStore;
  if (!store) {
    ENGINE_LOG(error) << "No " << (quickplay ? "quickplay" : "primary") << " store holds track "
                      << uri.toString();
    callback(std::string(), Error::kContentNotFound);
    return;
  }
  removeTrackQuality(uri, quality, callback, store);
}

void DownloadStoreManager::removeUnfinishedTrack(const TrackURI& uri, const Callback& callback,
                                                 bool quickplay) {
  if (refuseEmptyId(uri, callback)) return;
  StorePtr complete;
  if (findStoreWithCompletedTrack(uri, complete, 0)) {
    callback(std::string(), Error::kNoError);
    return;
  }
  const StorePtr store = quickplay && mQuickplayStore ? mQuickplayStore : mPrimaryStore;
  if (!store) {
    callback(std::string(), Error::kContentNotFound);
    return;
  }
  if (mPrimaryStore) {
    mPrimaryStore->removeAsync(SubstituteIdentifier(uri).getKey(),
                               [](const std::string&, const Error&) {});
  }
  removeTrackKeys(uri.getHost(), callback, store);
}

// ---------------------------------------------------------------------------
// Merge

// A merge keeps its own state: the keys of its tracks still to be written,
// the tracks it has finished and whether it has ended. Guarded by the
// manager's mMergeLock; the steps hold it by shared pointer.
struct DownloadStoreManager::MergeState {
  MergeState(const StorePtr& source, MergeProgressCallback progress, MergeCompleteCallback complete,
             bool locationMerge)
      : sourcePath(source->getPath()),
        sourceStore(source),
        onProgress(std::move(progress)),
        onComplete(std::move(complete)),
        location(locationMerge) {}

  fs::path sourcePath;
  StorePtr sourceStore;
  MergeProgressCallback onProgress;
  MergeCompleteCallback onComplete;
  // The denominator of the progress, and the tracks the merge holds.
  int32_t totalTracks = 1;
  int32_t trackCount = 0;
  bool location = false;
  // Tracks not started yet, with their stored qualities, in listing order.
  std::deque<std::pair<std::string, std::vector<int32_t>>> waiting;
  // The keys of each running track that are not written yet.
  std::map<std::string, std::set<std::string>> mergeTracks;
  // Tracks whose keys are still being listed.
  std::set<std::string> listing;
  // Keys of the running track (one runs at a time) not yet handed to the
  // IO pool, and the copies handed to it that have not answered.
  std::deque<std::string> copyQueue;
  int32_t copiesInFlight = 0;
  int32_t mergedTrackCount = 0;
  // The first failed removal or completed entry of a track.
  Error trackError = Error::kNoError;
  bool ended = false;
};

void DownloadStoreManager::merge(const fs::path& path, const MergeProgressCallback& onProgress,
                                 const MergeCompleteCallback& onComplete) {
  const StorePtr source = findStoreByPath(path);
  if (!source) {
    ENGINE_LOG(error) << "No database exists at the specified path " << path.string();
    onComplete(path, Error::kContentNotFound);
    return;
  }
  if (!mPrimaryStore) {
    ENGINE_LOG(error) << "No database exists at what was given as the primary location";
    onComplete(path, Error::kFileOpenFailed);
    return;
  }
  if (path.native() == mPrimaryStore->getPath().native()) {
    ENGINE_LOG(info) << "The file path specified is already the location of the primary location "
                        "storage. No merge is needed";
    onComplete(path, Error::kNoError);
    return;
  }
  mergeLocation(path, onProgress, onComplete, source);
}

void DownloadStoreManager::mergeLocation(const fs::path& path,
                                         const MergeProgressCallback& onProgress,
                                         const MergeCompleteCallback& onComplete,
                                         const StorePtr& sourceStore) {
  bool refused = false;
  {
    auto held = mMergeLock.scopedUnlock();
    refused = mMergeInProgress;
    mMergeInProgress = true;
  }
  if (refused) {
    ENGINE_LOG(error) << "Only one active merge happen at a time. Try the merge again once you "
                         "receive a mergeCompleted notification from the "
                         "DownloadCoordinatorListener";
    onComplete(path, Error::kDownloadInProgress);
    return;
  }

  // The completed entries, page by page, grouped by track: a track stored
  // at two qualities is one track of the total, merged once. The listing
  // runs without the merge lock, so the IO thread's steps of a quickplay
  // move never wait for it.
  auto merge = std::make_shared<MergeState>(sourceStore, onProgress, onComplete, true);
  std::map<std::string, size_t> positions;
  Error listingError = Error::kNoError;
  for (int32_t first = 0;; first += mPageSize) {
    std::string page;
    listingError = sourceStore->getKeysPage(page, kCompletedKeyWord, first, first + mPageSize);
    if (listingError.isError()) break;
    const std::vector<std::string> keys = LocalStorage::getKeys(page);
    for (const std::string& key : keys) {
      // The id as the keys spell it: the text between the first and the
      // last separator.
      const std::string uri = trackUriFromCompletedKey(key);
      const std::string trackId = uri.empty() ? uri : uri.substr(uri.find("://") + 3);
      if (key == kCompletedMapKey || trackId.empty()) continue;
      const auto [found, added] = positions.emplace(trackId, merge->waiting.size());
      if (added) merge->waiting.emplace_back(trackId, std::vector<int32_t>());
      merge->waiting[found->second].second.push_back(qualityFromCompletedKey(key));
    }
    if (keys.empty() || keys.size() < static_cast<size_t>(mPageSize)) break;
  }

  MergeActions actions;
  {
    auto held = mMergeLock.scopedUnlock();
    merge->totalTracks = static_cast<int32_t>(merge->waiting.size());
    merge->trackCount = merge->totalTracks;
    if (listingError.isError()) {
      ENGINE_LOG(error) << "Could not list the completed tracks in " << path.string() << ": "
                        << listingError;
      endMerge(*merge, listingError, actions);
    } else if (merge->totalTracks == 0) {
      ENGINE_LOG(warning) << "There were no completed tracks in " << path.string();
      endMerge(*merge, Error::kNoError, actions);
    } else {
      startNextMergeTrack(merge, actions);
    }
  }
  runMergeActions(actions);
}

void DownloadStoreManager::mergeSecondaryStore(const std::string& trackId, int32_t quality,
                                               const MergeProgressCallback& onProgress,
                                               const MergeCompleteCallback& onComplete,
                                               const fs::path& sourcePath, int32_t totalTracks) {
  const StorePtr source =
      sourcePath.empty() && mQuickplayStore ? mQuickplayStore : findStoreByPath(sourcePath);
  if (!source) {
    ENGINE_LOG(error) << "Secondary store specified in the merge is not defined";
    onComplete(fs::path(), Error::kFileOpenFailed);
    return;
  }
  // Its keys are found by "<id>.": an empty id would take the keys of
  // every track whose id is missing.
  if (trackId.empty()) {
    ENGINE_LOG(error) << "Refused to merge a track without a track id";
    onComplete(source->getPath(), Error::kBadRequest);
    return;
  }
  auto merge = std::make_shared<MergeState>(source, onProgress, onComplete, false);
  merge->totalTracks = std::max(totalTracks, 1);
  merge->trackCount = 1;
  merge->waiting.emplace_back(trackId, std::vector<int32_t>{quality});
  MergeActions actions;
  {
    auto held = mMergeLock.scopedUnlock();
    startNextMergeTrack(merge, actions);
  }
  runMergeActions(actions);
}

void DownloadStoreManager::startNextMergeTrack(const std::shared_ptr<MergeState>& merge,
                                               MergeActions& actions) {
  if (merge->ended || merge->waiting.empty()) return;
  MergeTrack track;
  track.trackId = merge->waiting.front().first;
  track.qualities = merge->waiting.front().second;
  track.merge = merge;
  merge->waiting.pop_front();
  merge->listing.insert(track.trackId);
  actions.emplace_back([this, track] { listMergeKeys(track, 0); });
}

void DownloadStoreManager::listMergeKeys(const MergeTrack& track, int32_t first) {
  auto self = shared_from_this();
  track.merge->sourceStore->getKeysAsync(
      track.trackId + kKeySeparator, first, first + mPageSize,
      [self, track, first](const std::string& page, const Error& error) {
        self->onMergeKeysReceived(track, first, page, error);
      });
}

void DownloadStoreManager::onMergeKeysReceived(const MergeTrack& track, int32_t first,
                                               const std::string& page, const Error& error) {
  ENGINE_LOG(trace) << "Got keys for a track " << track.trackId;
  MergeActions actions;
  {
    auto held = mMergeLock.scopedUnlock();
    MergeState& merge = *track.merge;
    if (merge.ended) return;
    if (error.isError()) {
      ENGINE_LOG(error) << "Error while getting keys for " << track.trackId << " in "
                        << merge.sourcePath.string();
      endMerge(merge, error, actions);
    } else {
      const std::vector<std::string> keys = LocalStorage::getKeys(page);
      merge.mergeTracks[track.trackId].insert(keys.begin(), keys.end());
      // A full page may have more behind it: every key is copied before the
      // track leaves the source.
      const bool lastPage = keys.empty() || keys.size() < static_cast<size_t>(mPageSize);
      if (lastPage) merge.listing.erase(track.trackId);
      if (first == 0 && keys.empty()) {
        // Nothing to copy: the track is done, and its entry stays where it is.
        ENGINE_LOG(warning) << "No stored entries for " << track.trackId << " in "
                            << merge.sourcePath.string();
        merge.mergeTracks.erase(track.trackId);
        actions.emplace_back(
            [this, track] { onMergeTrackCompleted(std::string(), Error::kNoError, track); });
      } else {
        merge.copyQueue.insert(merge.copyQueue.end(), keys.begin(), keys.end());
        scheduleMergeCopies(track, actions);
        if (!lastPage) {
          actions.emplace_back([this, track, first] { listMergeKeys(track, first + mPageSize); });
        } else {
          removeMergedTrackIfCopied(track, actions);
        }
      }
    }
  }
  runMergeActions(actions);
}

void DownloadStoreManager::scheduleMergeCopies(const MergeTrack& track, MergeActions& actions) {
  MergeState& merge = *track.merge;
  auto self = shared_from_this();
  while (merge.copiesInFlight < kMergeCopiesInFlight && !merge.copyQueue.empty()) {
    MergeTrack step = track;
    step.key = merge.copyQueue.front();
    merge.copyQueue.pop_front();
    ++merge.copiesInFlight;
    actions.emplace_back([self, step] {
      Dispatcher::post(Dispatcher::kIOThread, [self, step] { self->copyMergeKey(step); });
    });
  }
}

void DownloadStoreManager::copyMergeKey(const MergeTrack& track) {
  {
    auto held = mMergeLock.scopedUnlock();
    if (track.merge->ended) return;
  }
  auto self = shared_from_this();
  track.merge->sourceStore->getAsync(track.key,
                                     [self, track](const std::string& value, const Error& error) {
                                       self->onMergeValueRead(track, value, error);
                                     });
}

void DownloadStoreManager::onMergeValueRead(const MergeTrack& track, const std::string& value,
                                            const Error& error) {
  MergeActions actions;
  {
    auto held = mMergeLock.scopedUnlock();
    MergeState& merge = *track.merge;
    if (merge.ended) return;
    if (error.isError()) {
      ENGINE_LOG(error) << "Could not get value for " << track.key;
      endMerge(merge, error, actions);
    } else if (!mPrimaryStore) {
      ENGINE_LOG(trace) << "Got value for " << track.key;
      ENGINE_LOG(error) << "Could not set value for primary store. Primary store does not exist";
      endMerge(merge, Error::kFileOpenFailed, actions);
    } else {
      ENGINE_LOG(trace) << "Got value for " << track.key;
    }
  }
  if (!actions.empty()) {
    runMergeActions(actions);
    return;
  }
  // Copied as read: a segment key's bytes come from the source folder's
  // file and become a file of the primary folder.
  auto self = shared_from_this();
  mPrimaryStore->setAsync(track.key, value, [self, track](const std::string& key, const Error& e) {
    self->onMergeValueWritten(key, e, track);
  });
}

void DownloadStoreManager::onMergeValueWritten(const std::string& /*key*/, const Error& error,
                                               const MergeTrack& track) {
  MergeActions actions;
  {
    auto held = mMergeLock.scopedUnlock();
    ENGINE_LOG(trace) << "Merge values have been written for " << track.key;
    MergeState& merge = *track.merge;
    if (merge.ended) return;
    if (error.isError()) {
      ENGINE_LOG(error) << "Something wrong happened during merge";
      endMerge(merge, error, actions);
    } else {
      --merge.copiesInFlight;
      const auto found = merge.mergeTracks.find(track.trackId);
      if (found != merge.mergeTracks.end()) found->second.erase(track.key);
      scheduleMergeCopies(track, actions);
      removeMergedTrackIfCopied(track, actions);
    }
  }
  runMergeActions(actions);
}

void DownloadStoreManager::removeMergedTrackIfCopied(const MergeTrack& track,
                                                     MergeActions& actions) {
  MergeState& merge = *track.merge;
  const auto found = merge.mergeTracks.find(track.trackId);
  if (found == merge.mergeTracks.end() || !found->second.empty() ||
      merge.listing.count(track.trackId) != 0) {
    return;
  }
  merge.mergeTracks.erase(found);
  // The copy is made findable before the source loses it: a kill in between
  // leaves the track in both stores, which the next merge resolves, never in
  // none.
  auto self = shared_from_this();
  actions.emplace_back(
      [self, track] { self->writeMergedCompletedEntry(track, 0, Error::kNoError); });
}

void DownloadStoreManager::writeMergedCompletedEntry(const MergeTrack& track, size_t index,
                                                     const Error& firstError) {
  if (index == track.qualities.size()) {
    // A copy that is not recorded whole keeps the source's.
    if (firstError.isError()) {
      onMergeTrackCompleted(std::string(), firstError, track);
    } else {
      removeMergedSource(track);
    }
    return;
  }
  const std::string key = std::string(kCompletedKeyWord) + kKeySeparator + track.trackId +
                          kKeySeparator + qualityName(track.qualities[index]);
  auto self = shared_from_this();
  setValueInStore(mPrimaryStore, key, std::string(),
                  [self, track, index, firstError](const std::string&, const Error& error) {
                    self->writeMergedCompletedEntry(track, index + 1,
                                                    firstError.isError() ? firstError : error);
                  });
}

void DownloadStoreManager::removeMergedSource(const MergeTrack& track) {
  ENGINE_LOG(info) << "Removing the track " << track.trackId << " from the old database";
  auto self = shared_from_this();
  removeTrackKeys(track.trackId,
                  [self, track](const std::string& key, const Error& error) {
                    self->onMergeTrackCompleted(key, error, track);
                  },
                  track.merge->sourceStore);
}

void DownloadStoreManager::onMergeTrackCompleted(const std::string& /*key*/, const Error& error,
                                                 const MergeTrack& track) {
  MergeActions actions;
  {
    auto held = mMergeLock.scopedUnlock();
    MergeState& merge = *track.merge;
    if (error.isError()) {
      ENGINE_LOG(error) << "Track removal from old primary store was not successful, error: "
                        << error;
      if (!merge.trackError.isError()) merge.trackError = error;
    }
    if (merge.ended) return;
    ++merge.mergedTrackCount;
    const float progress =
        static_cast<float>(merge.mergedTrackCount) / static_cast<float>(merge.totalTracks);
    const MergeProgressCallback onProgress = merge.onProgress;
    const fs::path path = merge.sourcePath;
    if (onProgress) actions.emplace_back([onProgress, path, progress] { onProgress(path, progress); });
    if (merge.mergedTrackCount >= merge.trackCount) {
      endMerge(merge, merge.trackError, actions);
    } else {
      startNextMergeTrack(track.merge, actions);
    }
  }
  runMergeActions(actions);
}

void DownloadStoreManager::endMerge(MergeState& merge, const Error& error, MergeActions& actions) {
  if (merge.ended) return;
  merge.ended = true;
  if (merge.location) mMergeInProgress = false;
  merge.waiting.clear();
  merge.copyQueue.clear();
  const MergeCompleteCallback onComplete = merge.onComplete;
  const fs::path path = merge.sourcePath;
  if (onComplete) actions.emplace_back([onComplete, path, error] { onComplete(path, error); });
}

void DownloadStoreManager::runMergeActions(const MergeActions& actions) {
  // Never with mMergeLock held: the store answers some requests inline on
  // the IO thread, and the callbacks belong to the caller.
  for (const auto& action : actions) action();
}

bool DownloadStoreManager::isMergeInProgress() {
  auto held = mMergeLock.scopedUnlock();
  return mMergeInProgress;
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
