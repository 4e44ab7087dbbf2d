// What the download stores hold: the stored quality of a track, the pages
// of completed tracks, counts, sizes and substitutes, read over the stores
// of a DownloadStoreSet.
#pragma once

#include "storage/DownloadStoreSet.h"

#include <plenkor/StorageInfo.h>
#include <plenkor/TrackQualityEntry.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace plenkor {

class TrackURI;

// Any thread may call it; what reads more than one store holds the set's
// lock across the stores. Quality 0 means any.
class DownloadStoreQueries {
 public:
  using StorePtr = DownloadStoreSet::StorePtr;

  DownloadStoreQueries(DownloadStoreSet& stores, int32_t pageSize);
  DownloadStoreQueries(const DownloadStoreQueries&) = delete;
  DownloadStoreQueries& operator=(const DownloadStoreQueries&) = delete;

  // Throws std::runtime_error for a track URI that is not valid. Each takes
  // the set's lock; the …Locked form is for a step that holds it already.
  bool findStoreWithCompletedTrack(const TrackURI& uri, StorePtr& store, int32_t quality)
      PLENKOR_EXCLUDES(mStores.lock());
  // The stores holding a completed entry of the track, at any quality (0)
  // or at the one given.
  std::vector<StorePtr> storesWithCompletedTrack(const TrackURI& uri, int32_t quality = 0)
      PLENKOR_EXCLUDES(mStores.lock());
  // The highest stored quality; 0 when none. The quality argument is unused.
  int32_t getTrackQuality(const TrackURI& uri, int32_t quality = 0)
      PLENKOR_EXCLUDES(mStores.lock());
  bool findTrack(const TrackURI& uri, int32_t quality) PLENKOR_EXCLUDES(mStores.lock());
  // Whether the copy of the track at the quality (0: the copy that plays,
  // its highest stored quality) has every fragment file at the length it
  // was stored with (and, with `readBytes`, holding the bytes stored), in
  // every store that holds a copy at that quality; false, with a warning
  // naming the fragment, for one missing, cut or changed, and when the
  // track is not stored at that quality. The set's lock is held only
  // while the stores are found.
  bool hasWholeFragments(const TrackURI& uri, int32_t quality = 0, bool readBytes = false)
      PLENKOR_EXCLUDES(mStores.lock());
  bool isInQuickplayStore(const TrackURI& uri, int32_t quality);
  // From the entry offset over all stores, a page at a time.
  std::vector<TrackQualityEntry> getTracks(int32_t offset) PLENKOR_EXCLUDES(mStores.lock());
  std::vector<TrackQualityEntry> getQuickplayTracks(int32_t offset);
  int32_t getTrackCountByQuality(int32_t quality) PLENKOR_EXCLUDES(mStores.lock());
  uint64_t countCompletedTracks() PLENKOR_EXCLUDES(mStores.lock());
  // "zeln://<id>" of one completed track, or empty.
  std::string getAnyCompletedTrack() PLENKOR_EXCLUDES(mStores.lock());
  // Database sizes in whole MB.
  std::vector<StorageInfo> getStorageInfo() PLENKOR_EXCLUDES(mStores.lock());
  // Folder sizes in bytes, every file counted.
  std::vector<StorageInfo> getDownloadFolderInfo() PLENKOR_EXCLUDES(mStores.lock());
  // Whole MB over all stores, and of the quickplay store.
  uint64_t getSize() PLENKOR_EXCLUDES(mStores.lock());
  uint64_t getQuickplaySize();
  // Whole MB of the stores on the primary store's root (every store when
  // there is no primary store).
  uint64_t getDatabaseSizes() PLENKOR_EXCLUDES(mStores.lock());
  // Track id to substitute id over all stores; reads synchronously, so it
  // belongs on the IO thread.
  std::map<std::string, std::string> getAllSubstituteZelns() PLENKOR_EXCLUDES(mStores.lock());

 private:
  bool findStoreWithCompletedTrackLocked(const TrackURI& uri, StorePtr& store, int32_t quality)
      PLENKOR_REQUIRES(mStores.lock());
  int32_t getTrackQualityLocked(const TrackURI& uri) PLENKOR_REQUIRES(mStores.lock());
  std::vector<StorePtr> storesWithCompletedTrackLocked(const TrackURI& uri, int32_t quality)
      PLENKOR_REQUIRES(mStores.lock());
  std::vector<TrackQualityEntry> getCompletedTracksPage(const StorePtr& store, int32_t first,
                                                        int32_t end);
  int32_t countCompletedTracksInStore(const StorePtr& store);
  std::vector<std::string> getSubstituteKeys(const StorePtr& store);
  std::vector<StorageInfo> describeStores(bool folderSizes) PLENKOR_EXCLUDES(mStores.lock());
  // Calls fn(keys) for each page of the store's keys with the prefix, until
  // fn answers false, a page is empty or a listing fails (the error is
  // handed to onError).
  void forEachKeyPage(const StorePtr& store, const std::string& prefix,
                      const std::function<bool(const std::vector<std::string>&)>& fn,
                      const std::function<void(const Error&)>& onError);

  DownloadStoreSet& mStores;
  const int32_t mPageSize;
};

}  // namespace plenkor
