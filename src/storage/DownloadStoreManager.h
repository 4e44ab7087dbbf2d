// Owner of the stores of downloaded tracks: the primary location, the
// quickplay location and every additional location that exists. A small
// coordinator over the jobs that do the work, each a class of its own:
//   DownloadStoreSet      the open stores, their lock, clear and close
//   DownloadStoreQueries  what is stored: qualities, pages, counts, sizes
//   DownloadStoreEntries  the entries of one track, read and written
//   DownloadStoreRemoval  removal of tracks, qualities and unfinished ones
//   DownloadStoreMerge    merge of a location into the primary store
//   DownloadStoreKeys     the texts of the keys
#pragma once

#include "core/Error.h"
#include "storage/LocalStorage.h"
#include "storage/VolumeSpace.h"

#include <plenkor/StorageInfo.h>
#include <plenkor/TrackQualityEntry.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class CompletedIdentifier;
class DownloadStoreEntries;
class DownloadStoreMerge;
class DownloadStoreQueries;
class DownloadStoreRemoval;
class DownloadStoreSet;
class ManifestIdentifier;
class SubstituteIdentifier;
class TrackAudioIdentifier;
class TrackURI;

// Reached only through the DownloadStorage front, which holds it by shared
// pointer (its own follow-up completions hold one too). The jobs' answers on
// their way hold it too, and with it every job.
//
// A track is stored in a store when that store holds its completed entry
// "completed.<id>.<quality name>", written last; its other entries live in
// the same store: "<id>.mpd", "<id>.<quality>.initSegment",
// "<id>.<quality>.<n>" (kept as files by the store) and "substitute.<id>".
// Track ids are matched as "<id>." so that one id never takes another that
// begins with it; an empty id is refused.
//
// Any thread may call it. The store set's lock guards the stores and the
// path sets, the merge's lock the running merges; the primary and quickplay
// references never change after construction. Asynchronous answers come on
// the IO thread, failures the manager finds itself at once on the calling
// thread.
class DownloadStoreManager : public std::enable_shared_from_this<DownloadStoreManager> {
 public:
  using Callback = LocalStorage::Callback;
  using StorePtr = std::shared_ptr<LocalStorage>;
  using MergeProgressCallback = std::function<void(const std::filesystem::path&, float)>;
  using MergeCompleteCallback = std::function<void(const std::filesystem::path&, const Error&)>;

  // Missing or unusable locations simply get no store. The primary and the
  // quickplay location get the segment folders "00" to "ff". The stores ask
  // `volume`, which must outlive them, for their free space.
  DownloadStoreManager(const std::filesystem::path& primaryPath,
                       const std::filesystem::path& quickplayPath,
                       const std::vector<std::filesystem::path>& additionalPaths, int32_t pageSize,
                       const VolumeSpace& volume = VolumeSpace::system());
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
  // kNoError while the primary location has its store; else why it has
  // none (kStorageFull: no room on its volume to make it).
  Error primaryStoreError() const;
  // Whole MB of the stores on the primary store's root (every store when
  // there is no primary store).
  uint64_t getDatabaseSizes();

  // The jobs that read, write and remove the entries of one track.
  DownloadStoreEntries& entries() const { return *mEntries; }
  DownloadStoreRemoval& removal() const { return *mRemoval; }

  // Queries (quality 0 means any) --------------------------------------------

  // Throws std::runtime_error for a track URI that is not valid.
  bool findStoreWithCompletedTrack(const TrackURI& uri, StorePtr& store, int32_t quality);
  // The highest stored quality; 0 when none. The quality argument is unused.
  int32_t getTrackQuality(const TrackURI& uri, int32_t quality = 0);
  bool findTrack(const TrackURI& uri, int32_t quality);
  // The copy's fragment files are all there at their stored lengths (and,
  // with `readBytes`, hold the stored bytes) in every store holding it;
  // quality 0 means the played copy, the highest.
  bool hasWholeFragments(const TrackURI& uri, int32_t quality = 0, bool readBytes = false);
  bool isInQuickplayStore(const TrackURI& uri, int32_t quality);
  // From the entry offset over all stores, a page at a time.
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

  // Merge -------------------------------------------------------------------

  // Moves every completed track of the store whose folder is exactly `path`
  // into the primary store: each key of the track is read and written to the
  // primary store, its completed entries are written afresh there, and only
  // then is the track removed from the source store (its substitute id
  // stays). A track found in both stores is simply merged again. Progress is
  // the share of the location's tracks done so far; onComplete is called
  // exactly once per merge. Only one location merge runs at a time
  // (kDownloadInProgress otherwise). The answers of the checks come on the
  // calling thread, the later ones on the IO thread, never with a lock of
  // the manager held.
  void merge(const std::filesystem::path& path, const MergeProgressCallback& onProgress,
             const MergeCompleteCallback& onComplete);
  // Moves one track, stored at `quality`, from the store at `sourcePath` (an
  // empty path: the quickplay store) into the primary store, as a merge of
  // its own: it never shares a location merge's counts. `totalTracks` is the
  // denominator of its progress.
  void mergeSecondaryStore(const std::string& trackId, int32_t quality,
                           const MergeProgressCallback& onProgress,
                           const MergeCompleteCallback& onComplete,
                           const std::filesystem::path& sourcePath, int32_t totalTracks);
  // A location merge is running.
  bool isMergeInProgress();

 private:
  const std::unique_ptr<DownloadStoreSet> mStoreSet;
  const std::unique_ptr<DownloadStoreQueries> mQueries;
  const std::unique_ptr<DownloadStoreEntries> mEntries;
  const std::unique_ptr<DownloadStoreRemoval> mRemoval;
  const std::unique_ptr<DownloadStoreMerge> mMerge;
};

}  // namespace plenkor
