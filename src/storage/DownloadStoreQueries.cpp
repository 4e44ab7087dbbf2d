/*
 * Answers questions about stored tracks by looking up keys in the stores of a shared set, and
 * writes nothing to them. Two key patterns carry the work: exact completed keys when a quality is
 * known, and prefix listings read in windows of positions when tracks are listed or counted.
 * Methods that walk the whole set take its lock once and then call the Locked helpers or the
 * per-store helpers, which expect the caller to hold it. The quickplay methods ask the quickplay
 * store alone. Failed listings are logged and mostly read as nothing found, so callers get empty
 * or smaller results instead of an error.
 */
#include "storage/DownloadStoreQueries.h"

#include "core/Log.h"
#include "core/Masked.h"
#include "core/TrackURI.h"
#include "storage/DownloadStoreKeys.h"
#include "storage/DownloadStoreManagerInternal.h"
#include "storage/Filesystem.h"
#include "storage/LoadTimeValues.h"
#include "storage/PlayerAudioQualityNames.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace plenkor {

using namespace store_manager;

namespace {

namespace fs = std::filesystem;

// Most substitute keys read from one store.
constexpr int32_t kSubstituteKeyLimit = 50000;

// Best first: the highest value wins when a track is stored at several.
constexpr int32_t kQualitiesHighestFirst[] = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
// The lossless qualities first, then the lossy ones from High down.
constexpr int32_t kQualitiesSearchOrder[] = {4, 5, 6, 7, 8, 9, 10, 11, 3, 2, 1};

}  // namespace

// Keeps a reference to the set, which must outlive this object. The page size is the number of
// keys asked for in one listing and also the step between listings, so it has to be above zero for
// the paging loops to move forward.
DownloadStoreQueries::DownloadStoreQueries(DownloadStoreSet& stores, int32_t pageSize)
    : mStores(stores), mPageSize(pageSize) {}

bool DownloadStoreQueries::findStoreWithCompletedTrack(const TrackURI& uri, StorePtr& store,
                                                       int32_t quality) {
  MutexLock held(mStores.lock());
  return findStoreWithCompletedTrackLocked(uri, store, quality);
}

// Stops at the first store in visiting order that has a matching key. `store` is assigned only on
// success, so after false it still holds whatever the caller passed in.
bool DownloadStoreQueries::findStoreWithCompletedTrackLocked(const TrackURI& uri, StorePtr& store,
                                                             int32_t quality) {
  if (quality == 0) {
    // This and getTrackQualityLocked call each other, but only one level deep: that method passes
    // only the qualities 11 to 1, which never enter this branch again.
    quality = getTrackQualityLocked(uri);
    if (quality == 0) return false;
  }
  const std::vector<std::string> keys = completedKeys(uri, quality);
  for (const StorePtr& candidate : mStores.stores()) {
    // One quality can be recorded under more than one completed key, and any one of them is
    // enough.
    if (std::any_of(keys.begin(), keys.end(),
                    [&candidate](const std::string& key) { return candidate->contains(key); })) {
      ENGINE_LOG(trace) << "Completed track found for " << uri << " at quality "
                        << qualityName(quality);
      store = candidate;
      return true;
    }
  }
  ENGINE_LOG(debug) << "Completed track not found for " << uri << " at quality "
                    << qualityName(quality);
  return false;
}

std::vector<DownloadStoreQueries::StorePtr> DownloadStoreQueries::storesWithCompletedTrack(
    const TrackURI& uri, int32_t quality) {
  MutexLock held(mStores.lock());
  return storesWithCompletedTrackLocked(uri, quality);
}

// Keeps the stores in visiting order. With a quality it tests exact keys; with 0 it asks each
// store for entries under the track's prefix, whatever their quality.
std::vector<DownloadStoreQueries::StorePtr> DownloadStoreQueries::storesWithCompletedTrackLocked(
    const TrackURI& uri, int32_t quality) {
  std::vector<StorePtr> found;
  if (quality != 0) {
    const std::vector<std::string> keys = completedKeys(uri, quality);
    for (const StorePtr& store : mStores.stores()) {
      if (std::any_of(keys.begin(), keys.end(),
                      [&store](const std::string& key) { return store->contains(key); })) {
        found.push_back(store);
      }
    }
    return found;
  }
  const std::string prefix = DownloadStoreKeys::makeCompletedTrackPrefix(uri);
  for (const StorePtr& store : mStores.stores()) {
    std::string page;
    // One key is enough to prove the store holds the track, so the window is 0 to 1. A store whose
    // listing fails is left out as if it held nothing.
    if (store->getKeysPage(page, prefix, 0, 1) == Error::kNoError &&
        !LocalStorage::getKeys(page).empty()) {
      found.push_back(store);
    }
  }
  return found;
}

int32_t DownloadStoreQueries::getTrackQuality(const TrackURI& uri, int32_t /*quality*/) {
  MutexLock held(mStores.lock());
  return getTrackQualityLocked(uri);
}

// Probes the stores once for each quality from the best down. For a track stored at 3 in one
// location and 7 in another, 11, 10, 9 and 8 miss and 7 is returned, whichever store is visited
// first. An absent track costs all eleven probes.
int32_t DownloadStoreQueries::getTrackQualityLocked(const TrackURI& uri) {
  for (int32_t quality : kQualitiesHighestFirst) {
    StorePtr store;
    if (findStoreWithCompletedTrackLocked(uri, store, quality)) return quality;
  }
  return 0;
}

// Does not take the lock itself, because findStoreWithCompletedTrack takes it for each call and
// must not be entered with it held. With quality 0 the lock is therefore released between
// candidates. The search order affects only how soon a hit comes, as the answer is just yes or no.
bool DownloadStoreQueries::findTrack(const TrackURI& uri, int32_t quality) {
  ENGINE_LOG(info) << "Checking offline stores for " << uri << " quality: " << qualityName(quality);
  StorePtr store;
  if (quality != 0) return findStoreWithCompletedTrack(uri, store, quality);
  for (int32_t candidate : kQualitiesSearchOrder) {
    if (findStoreWithCompletedTrack(uri, store, candidate)) return true;
  }
  return false;
}

bool DownloadStoreQueries::hasWholeFragments(const TrackURI& uri, int32_t asked, bool readBytes) {
  int32_t quality = asked;
  std::vector<StorePtr> holders;
  {
    // The quality and the stores holding it are found under one hold of the lock, so the set
    // cannot be changed by another holder of it between the two steps.
    MutexLock held(mStores.lock());
    if (quality == 0) quality = getTrackQualityLocked(uri);
    if (quality == 0) return false;
    // A copy written again into the primary store may have left an older
    // one in another location; a read takes whichever store the set visits
    // first, so each copy at the quality must be whole.
    holders = storesWithCompletedTrackLocked(uri, quality);
  }
  if (holders.empty()) return false;
  // The files are looked at (and maybe read whole) without the set's lock,
  // which every read of a stored track takes; each store keeps its own.
  // The fragments' keys: "<id>.<quality name>.<index>". An AAC copy's
  // completed entry names Unknown, and its quality is read as High, the
  // quality its parts are stored under.
  const std::string prefix = uri.getHost() + kKeySeparator + qualityName(quality) + kKeySeparator;
  // The first damaged copy settles the answer, so later stores are not examined and only one
  // fragment is named in the log.
  for (const StorePtr& store : holders) {
    const std::optional<std::string> damaged = store->findDamagedSegment(prefix, readBytes);
    if (!damaged) continue;
    ENGINE_LOG(warning) << "The stored copy of " << uri << " in " << store->getPath().string()
                        << " is not whole: the file of fragment " << *damaged
                        << " is missing or not what was stored";
    return false;
  }
  return true;
}

bool DownloadStoreQueries::isInQuickplayStore(const TrackURI& uri, int32_t quality) {
  // An empty id must stop here: the prefix built from it would match entries of other tracks.
  if (!mStores.quickplay() || uri.toString().empty() || uri.getHost().empty()) return false;
  if (quality != 0) {
    const std::vector<std::string> keys = completedKeys(uri, quality);
    return std::any_of(keys.begin(), keys.end(), [this](const std::string& key) {
      return mStores.quickplay()->contains(key);
    });
  }
  const std::string prefix = DownloadStoreKeys::makeCompletedTrackPrefix(uri);
  std::string page;
  if (mStores.quickplay()->getKeysPage(page, prefix, 0, mPageSize) != Error::kNoError) return false;
  const std::vector<std::string> keys = LocalStorage::getKeys(page);
  if (keys.empty()) {
    ENGINE_LOG(debug) << "No keys found";
    return false;
  }
  if (keys.front().find(prefix) == std::string::npos) return false;
  ENGINE_LOG(debug) << "Found entry for " << Masked::text(prefix);
  return true;
}

void DownloadStoreQueries::forEachKeyPage(
    const StorePtr& store, const std::string& prefix,
    const std::function<bool(const std::vector<std::string>&)>& fn,
    const std::function<void(const Error&)>& onError) {
  // Windows follow each other without gaps: with a page size of 100 they are 0 to 100, 100 to 200
  // and so on. A short page does not end the walk, only an empty one does, so a store with 150
  // matching keys is listed three times.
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

// A missing store, a failed listing and a window past the last key all give an empty result, and
// callers cannot tell them apart.
std::vector<TrackQualityEntry> DownloadStoreQueries::getCompletedTracksPage(const StorePtr& store,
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
    // The map key can turn up under the same prefix but stands for no track. Skipping it means a
    // full window may give one entry fewer than its width.
    if (key.empty() || key == kCompletedMapKey) continue;
    entries.emplace_back(DownloadStoreKeys::qualityFromCompletedKey(key),
                         DownloadStoreKeys::trackUriFromCompletedKey(key));
  }
  return entries;
}

// Here the offset is a position in the key listing, not a count of whole pages as in getTracks.
// Without a quickplay store the null pointer is passed on and gives an empty list.
std::vector<TrackQualityEntry> DownloadStoreQueries::getQuickplayTracks(int32_t offset) {
  return getCompletedTracksPage(mStores.quickplay(), offset, offset + mPageSize);
}

std::vector<TrackQualityEntry> DownloadStoreQueries::getTracks(int32_t offset) {
  MutexLock held(mStores.lock());
  std::vector<TrackQualityEntry> result;
  // Counts pages, whole, over all stores in visiting order: pages are
  // skipped until it reaches the offset.
  int64_t counted = 0;
  const size_t pageSize = static_cast<size_t>(mPageSize);
  for (const StorePtr& store : mStores.stores()) {
    // Each store is paged from its own start. With a page size of 100 and offset 200, a first
    // store of 150 entries has pages of 100 and 50, both skipped while the counter goes 0, 100,
    // 200; the second store's first page is then taken. A short page leaves room for another, so
    // the result can be longer than one page.
    for (int32_t first = 0; result.size() < pageSize; first += mPageSize) {
      std::vector<TrackQualityEntry> page = getCompletedTracksPage(store, first, first + mPageSize);
      if (page.empty()) break;
      if (counted >= offset) result.insert(result.end(), page.begin(), page.end());
      counted += mPageSize;
    }
  }
  return result;
}

// Counts completed entries, not distinct tracks: a track stored at two qualities adds two.
int32_t DownloadStoreQueries::countCompletedTracksInStore(const StorePtr& store) {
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

uint64_t DownloadStoreQueries::countCompletedTracks() {
  MutexLock held(mStores.lock());
  uint64_t count = 0;
  for (const StorePtr& store : mStores.stores()) count += countCompletedTracksInStore(store);
  return count;
}

// A track stored at this quality in two stores is counted in both.
int32_t DownloadStoreQueries::getTrackCountByQuality(int32_t quality) {
  MutexLock held(mStores.lock());
  int32_t count = 0;
  for (const StorePtr& store : mStores.stores()) {
    forEachKeyPage(
        store, kCompletedKeyWord,
        [&](const std::vector<std::string>& keys) {
          for (const std::string& key : keys) {
            if (DownloadStoreKeys::qualityFromCompletedKey(key) == quality) ++count;
          }
          return true;
        },
        [](const Error& error) {
          ENGINE_LOG(error) << "Could not find completed tracks. " << error;
        });
  }
  return count;
}

std::string DownloadStoreQueries::getAnyCompletedTrack() {
  MutexLock held(mStores.lock());
  for (const StorePtr& store : mStores.stores()) {
    std::string page;
    const Error error = store->getKeysPage(page, kCompletedKeyWord, 0, mPageSize);
    if (error != Error::kNoError) {
      ENGINE_LOG(warning) << "Could not find any completed tracks " << error;
      // A store that cannot be listed is passed over, so a later one can still answer.
      continue;
    }
    const std::vector<std::string> keys = LocalStorage::getKeys(page);
    if (keys.empty()) continue;
    std::string uri = DownloadStoreKeys::trackUriFromCompletedKey(keys.front());
    if (!uri.empty()) return uri;
  }
  return std::string();
}

// The unit of `size` depends on the flag: bytes of the folder when true, the store's own size in
// MB when false. The lock is held throughout, including while folders are measured.
std::vector<StorageInfo> DownloadStoreQueries::describeStores(bool folderSizes) {
  MutexLock held(mStores.lock());
  std::vector<StorageInfo> infos;
  for (const StorePtr& store : mStores.stores()) {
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

std::vector<StorageInfo> DownloadStoreQueries::getStorageInfo() { return describeStores(false); }

std::vector<StorageInfo> DownloadStoreQueries::getDownloadFolderInfo() {
  return describeStores(true);
}

uint64_t DownloadStoreQueries::getSize() {
  MutexLock held(mStores.lock());
  uint64_t sum = 0;
  for (const StorePtr& store : mStores.stores()) sum += static_cast<uint64_t>(store->getSizeMB());
  return sum;
}

uint64_t DownloadStoreQueries::getQuickplaySize() {
  return mStores.quickplay() ? static_cast<uint64_t>(mStores.quickplay()->getSizeMB()) : 0;
}

std::vector<std::string> DownloadStoreQueries::getSubstituteKeys(const StorePtr& store) {
  if (!store) {
    ENGINE_LOG(warning) << "The local store was never set";
    return {};
  }
  std::string page;
  // Read as a single listing instead of in pages, so keys beyond the limit are not returned.
  const Error error = store->getKeysPage(page, kSubstituteKeyWord, 0, kSubstituteKeyLimit);
  if (error != Error::kNoError) {
    ENGINE_LOG(warning) << "Could not find substitute zelns " << error;
    return {};
  }
  return LocalStorage::getKeys(page);
}

std::map<std::string, std::string> DownloadStoreQueries::getAllSubstituteZelns() {
  MutexLock held(mStores.lock());
  std::map<std::string, std::string> substitutes;
  for (const StorePtr& store : mStores.stores()) {
    // The callback captures the key and the map by reference, which holds only because it runs
    // before readValue returns. When two stores have a substitute for the same track, the store
    // visited later overwrites the earlier value.
    for (const std::string& key : getSubstituteKeys(store)) {
      // readValue answers before it returns on the IO thread.
      store->readValue(key, [&](const std::string& value, const Error&) {
        substitutes[DownloadStoreKeys::stripSubstitutePrefix(key)] = value;
      });
    }
  }
  return substitutes;
}

uint64_t DownloadStoreQueries::getDatabaseSizes() {
  MutexLock held(mStores.lock());
  uint64_t sum = 0;
  for (const StorePtr& store : mStores.stores()) {
    // The try sits inside the loop, so a store whose path cannot be examined is left out of the
    // sum and the others still count.
    try {
      // Only the root directories are compared: every store with an
      // absolute folder counts with an absolute primary folder.
      if (!mStores.primary() ||
          mStores.primary()->getPath().root_directory() == store->getPath().root_directory()) {
        sum += static_cast<uint64_t>(store->getSizeMB());
      }
    } catch (const std::exception&) {
      ENGINE_LOG(warning) << "Could not determine root directory of local store "
                          << store->getPath().string();
    }
  }
  return sum;
}

}  // namespace plenkor
