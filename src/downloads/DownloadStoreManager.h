// Owner of the stores of downloaded tracks: the primary location, the
// quickplay location and every additional location that exists.
#pragma once

#include "downloads/BaseLock.h"
#include "storage/LocalStorage.h"

#include <plenkor/StorageInfo.h>
#include <plenkor/TrackQualityEntry.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace plenkor {

class CompletedIdentifier;
class ManifestIdentifier;
class SubstituteIdentifier;
class TrackAudioIdentifier;
class TrackURI;

// Reached only through the DownloadStorage front, which holds it by shared
// pointer (its own follow-up completions hold one too).
//
// A track is stored in a store when that store holds its completed entry
// "completed.<id>.<quality name>", written last; its other entries live in
// the same store: "<id>.mpd", "<id>.<quality>.initSegment",
// "<id>.<quality>.<n>" (kept as files by the store) and "substitute.<id>".
// Track ids are matched as "<id>." so that one id never takes another that
// begins with it; an empty id is refused.
//
// Any thread may call it. mStoresLock guards the store set and the path
// sets; the primary and quickplay references never change after
// construction. Asynchronous answers come on the IO thread, failures the
// manager finds itself at once on the calling thread.
class DownloadStoreManager : public std::enable_shared_from_this<DownloadStoreManager> {
 public:
  using Callback = LocalStorage::Callback;
  using StorePtr = std::shared_ptr<LocalStorage>;
  using MergeProgressCallback = std::function<void(const std::filesystem::path&, float)>;
  using MergeCompleteCallback = std::function<void(const std::filesystem::path&, const Error&)>;

  // Missing or unusable locations simply get no store. The primary and the
  // quickplay location get the segment folders "00" to "ff".
  DownloadStoreManager(const std::filesystem::path& primaryPath,
                       const std::filesystem::path& quickplayPath,
                       const std::vector<std::filesystem::path>& additionalPaths, int32_t pageSize);
  ~DownloadStoreManager();
  DownloadStoreManager(const DownloadStoreManager&) = delete;
  DownloadStoreManager& operator=(const DownloadStoreManager&) = delete;

  // Lifecycle ---------------------------------------------------------------

  // Destroys the database of the store whose folder is exactly `path`,
  // answers (folder as UTF-8, the destruction's error) on the calling thread
  // with the lock held, then removes the folder and forgets the store.
  // (path, kContentNotFound) when no store has that folder.
  void clear(const std::filesystem::path& path, const Callback& callback);
  void closeStores();
  // Whole MB of the stores on the primary store's root (every store when
  // there is no primary store).
  uint64_t getDatabaseSizes();

  // Entries of one track ------------------------------------------------------

  void getManifest(const ManifestIdentifier& identifier, const Callback& callback);
  void getInitSegment(const TrackAudioIdentifier& identifier, const Callback& callback);
  void getSegment(const TrackAudioIdentifier& identifier, const Callback& callback);
  void getSubstituteZeln(const SubstituteIdentifier& identifier, const Callback& callback);

  // Reason 8 (QuickPlay) writes into the quickplay store; the manifest and
  // the segments fall back to the primary store when there is none.
  void setCompleted(const CompletedIdentifier& identifier, int32_t reason,
                    const Callback& callback);
  void setManifest(const ManifestIdentifier& identifier, int32_t reason, const std::string& value,
                   const Callback& callback);
  void setSegment(const TrackAudioIdentifier& identifier, int32_t reason,
                  const std::string& value, const Callback& callback);
  void setSubstituteZeln(const SubstituteIdentifier& identifier, const std::string& value,
                         const Callback& callback);

  // Queries (quality 0 means any) --------------------------------------------

  // Throws std::runtime_error for a track URI that is not valid.
  bool findStoreWithCompletedTrack(const TrackURI& uri, StorePtr& store, int32_t quality);
  // The highest stored quality; 0 when none. The quality argument is unused.
  int32_t getTrackQuality(const TrackURI& uri, int32_t quality = 0);
  bool findTrack(const TrackURI& uri, int32_t quality);
  bool isInQuickplayStore(const TrackURI& uri, int32_t quality);
  // From the entry offset over all stores; see getCompletedTracksPage.
  std::vector<TrackQualityEntry> getTracks(int32_t offset);
  std::vector<TrackQualityEntry> getQuickplayTracks(int32_t offset);
  int32_t getTrackCountByQuality(int32_t quality);
  uint64_t countCompletedTracks();
  // "zeln://<id>" of one completed track, or empty.
  std::string getAnyCompletedTrack();
  // Database sizes in whole MB.
  std::vector<StorageInfo> getStorageInfo();
  // Folder sizes in bytes, every file counted.
  std::vector<StorageInfo> getDownloadFolderInfo();
  // Whole MB over all stores, and of the quickplay store.
  uint64_t getSize();
  uint64_t getQuickplaySize();
  // Track id to substitute id over all stores; reads synchronously, so it
  // belongs on the IO thread.
  std::map<std::string, std::string> getAllSubstituteZelns();
  StorePtr findStoreByPath(const std::filesystem::path& path);

  // Removal -----------------------------------------------------------------

  // Every entry of the track but its substitute id. The callback is
  // answered by the removal of the track's entries.
  void removeTrack(const TrackURI& uri, const Callback& callback, bool quickplay);
  // The audio and the completed entry of one quality; the callback is
  // answered twice, once per removal.
  void removeTrackQuality(const TrackURI& uri, int32_t quality, const Callback& callback,
                          const StorePtr& store = StorePtr());
  // From the primary store, or from the quickplay store when `quickplay`.
  void removeTrackQualityInStore(const TrackURI& uri, int32_t quality, const Callback& callback,
                                 bool quickplay = false);

  // Merge -------------------------------------------------------------------

  // Merging stores is not available yet: both answer kDownloadInProgress.
  void merge(const std::filesystem::path& path, const MergeProgressCallback& onProgress,
             const MergeCompleteCallback& onComplete);
  void mergeSecondaryStore(const std::string& trackId, int32_t quality,
                           const MergeProgressCallback& onProgress,
                           const MergeCompleteCallback& onComplete,
                           const std::filesystem::path& sourcePath, int32_t totalTracks);
  bool isMergeInProgress();

  // Key texts -------------------------------------------------------------------

  // The quality named after the last "."; 0 without one.
  static int32_t qualityFromCompletedKey(const std::string& key);
  // "zeln://" + the text between the first and the last "."; empty when
  // the key has fewer than two.
  static std::string trackUriFromCompletedKey(const std::string& key);
  // The text after "substitute."; empty for a key no longer than that.
  static std::string stripSubstitutePrefix(const std::string& key);
  // "completed.<id>." : the beginning of the track's completed keys alone.
  static std::string makeCompletedTrackPrefix(const TrackURI& uri);

 private:
  void createSegmentFolders(const std::filesystem::path& path);
  StorePtr createStore(const std::filesystem::path& path);
  void destroyStore(const StorePtr& store, const Callback& callback);
  void onStoreCleared(const Callback& callback, const std::string& text, const Error& error);
  void removePath(const std::filesystem::path& path);

  void readEntry(const std::string& key, const TrackURI& uri, int32_t quality,
                 const Callback& callback);
  void setValueInStore(const StorePtr& store, const std::string& key, const std::string& value,
                       const Callback& callback);
  StorePtr writeTarget(int32_t reason) const;
  std::vector<TrackQualityEntry> getCompletedTracksPage(const StorePtr& store, int32_t first,
                                                        int32_t end);
  int32_t countCompletedTracksInStore(const StorePtr& store);
  std::vector<std::string> getSubstituteKeys(const StorePtr& store);
  void removeTrackFromStore(const TrackURI& uri, const Callback& callback, const StorePtr& store);
  std::vector<StorageInfo> describeStores(bool folderSizes);
  // Calls fn(keys) for each page of the store's keys with the prefix, until
  // fn answers false, a page is empty or a listing fails (the error is
  // handed to onError).
  void forEachKeyPage(const StorePtr& store, const std::string& prefix,
                      const std::function<bool(const std::vector<std::string>&)>& fn,
                      const std::function<void(const Error&)>& onError);

  StorePtr mPrimaryStore;
  StorePtr mQuickplayStore;
  const int32_t mPageSize;
  BaseLock mStoresLock;
  BaseLock mMergeLock;
  std::set<std::filesystem::path> mStorePaths;
  std::set<std::filesystem::path> mClearedPaths;
  std::set<StorePtr> mStores;
  bool mMergeInProgress = false;
  std::map<std::string, std::set<std::string>> mMergeTracks;
  int32_t mMergedTrackCount = 0;
};

}  // namespace plenkor
