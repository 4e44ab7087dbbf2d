// The process-wide front of the stores of downloaded tracks.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "storage/VolumeSpace.h"

#include <plenkor/PlayerAudioQuality.h>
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
class DownloadStoreManager;
class InitSegmentIdentifier;
class ManifestIdentifier;
class SegmentIdentifier;
class SubstituteIdentifier;
class TrackAudioIdentifier;
struct DownloadStorageConfig;

// Every operation is static and forwards to the store manager of the
// current instance. Before initialize and after shutdown each logs its own
// line at error severity and answers a neutral value, or calls its callback
// at once with an empty text and kEngineNotInitialized. The instance is
// swapped atomically and each call works on its own reference to it, so a
// call that races a shutdown finishes on the stores it started with (closed
// stores answer their own errors). Sizes are whole MB; the track listings
// take an entry offset.
class DownloadStorage {
 public:
  using Callback = std::function<void(const std::string&, const Error&)>;
  using MergeProgressCallback = std::function<void(const std::filesystem::path&, float)>;
  using MergeCompleteCallback = std::function<void(const std::filesystem::path&, const Error&)>;

  // Shuts a running instance down first, then opens the configured
  // locations. The page size is "zarnel.database.pageSizeThreshold", lowered
  // to the configuration's maximumPageSize when that is above 0 and not
  // above the setting. The stores ask `volume`, which must outlive them, for
  // their free space.
  static void initialize(const DownloadStorageConfig& config,
                         const std::function<void()>& completion = {},
                         const VolumeSpace& volume = VolumeSpace::system());
  // Closes every store and drops the instance; nothing when there is none.
  static void shutdown();
  static bool isInitialized();

  // Destroys the store whose folder is exactly `path` (see
  // DownloadStoreManager::clear); (path, kEngineNotInitialized) when there
  // is no instance.
  static void clear(const std::filesystem::path& path, const Callback& callback);

  static uint64_t getDatabaseSizes();
  static uint64_t getSize();
  static uint64_t getQuickplaySize();
  static std::vector<StorageInfo> getDownloadFolderInfo();
  static std::vector<StorageInfo> getStorageInfo();
  // The URI text of one completed track, or empty.
  static std::string getCompletedTracks();
  // The queries below answer as for a track stored nowhere when the URI is
  // not a valid track URI.
  static PlayerAudioQuality getTrackQuality(const TrackURI& uri);
  static bool findTrack(const TrackURI& uri, PlayerAudioQuality quality);
  // The copy of the track at the quality (Unknown: the copy that plays, its
  // highest) has every fragment file at the length it was stored with, in
  // every store that holds it. Their sizes are looked at; with
  // `readBytes` their bytes are read and checked too, which costs a read
  // of the whole copy.
  static bool hasWholeFragments(const TrackURI& uri,
                                PlayerAudioQuality quality = PlayerAudioQuality::Unknown,
                                bool readBytes = false);
  static bool isTrackInQuickplayStore(const TrackURI& uri, PlayerAudioQuality quality);
  // Throws std::runtime_error for Unknown, initialised or not.
  static int32_t getTrackCount(PlayerAudioQuality quality);
  static uint64_t countCompletedTracks();
  static std::vector<TrackQualityEntry> getTracks(int32_t offset);
  static std::vector<TrackQualityEntry> getQuickplayTracks(int32_t offset);
  static std::map<std::string, std::string> getAllSubstituteZelns();
  static bool isMergeInProgress();
  // kNoError while the primary download location has its store; else why it
  // has none (kStorageFull: its volume had no room to make it), or
  // kEngineNotInitialized without download storage.
  static Error primaryStoreError();

  static void getManifest(const ManifestIdentifier& identifier, const Callback& callback);
  static void getInitSegment(const InitSegmentIdentifier& identifier, const Callback& callback);
  // `expectedLength` (0: not known) is the length the segment's bytes must
  // have; bytes that are not those stored answer kFileReadFailed.
  static void getSegment(const SegmentIdentifier& identifier, const Callback& callback,
                         uint64_t expectedLength = 0);
  static void getSubstituteZeln(const SubstituteIdentifier& identifier, const Callback& callback);
  static void setCompletedTracks(const CompletedIdentifier& identifier, int32_t reason,
                                 const Callback& callback);
  static void setManifest(const ManifestIdentifier& identifier, int32_t reason,
                          const std::string& manifest, const Callback& callback);
  static void setSegment(const TrackAudioIdentifier& identifier, int32_t reason,
                         const std::string& segment, const Callback& callback);
  // Writes a segment fetched again in place of a damaged or missing copy,
  // into the store that holds the track at the segment's quality.
  static void replaceSegment(const SegmentIdentifier& identifier, const std::string& segment,
                             const Callback& callback);
  static void setSubstituteZeln(const SubstituteIdentifier& identifier,
                                const std::string& substitute, const Callback& callback);
  static void removeTrack(const TrackURI& uri, const Callback& callback, bool quickplayTrack);
  static void removeTrackQuality(const TrackURI& uri, PlayerAudioQuality quality,
                                 const Callback& callback);
  // Once a download has stored the track at the quality: the older copies
  // at that quality in the other stores (the store written into is the
  // quickplay store when `quickplay`, else the primary). Answered once.
  static void removeOtherCopies(const TrackURI& uri, PlayerAudioQuality quality,
                                const Callback& callback, bool quickplay);
  // What a download of the track at `quality` that ended without a copy
  // (failed or cancelled) wrote into the store of its downloads (the
  // quickplay store when `quickplay`, else the primary). A copy the download
  // wrote over in place stays; a copy in another location keeps its own
  // records only.
  static void removeEndedDownload(const TrackURI& uri, PlayerAudioQuality quality,
                                  const Callback& callback, bool quickplay = false);

  static void merge(const std::filesystem::path& path, const MergeProgressCallback& onProgress,
                    const MergeCompleteCallback& onComplete);
  // Moves one track from the quickplay store into the primary store.
  static void mergeSecondaryStore(const std::string& trackId, int32_t quality,
                                  const MergeProgressCallback& onProgress,
                                  const MergeCompleteCallback& onComplete);

  // Times 30000 writes and reads of the resource file's text, three times,
  // in a fresh subfolder of `folder` that it removes again. Runs the store's
  // operations on the calling thread, which should be the IO thread.
  static void perfTest(const std::string& folder, const std::string& resourceFile);
  // The file's text; "small amount of data to write" when it cannot be read.
  static std::string loadResourceFile(const std::filesystem::path& file);

 private:
  explicit DownloadStorage(std::shared_ptr<DownloadStoreManager> manager);

  static std::shared_ptr<DownloadStoreManager> currentManager();

  const std::shared_ptr<DownloadStoreManager> mManager;
};

}  // namespace plenkor
