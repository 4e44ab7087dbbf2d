// The download coordinator: queues the host's download requests, admits
// them up to the concurrency limit, and answers what is stored offline.
//
// Threads: the DownloadCoordinator operations run on the host's threads;
// init runs once on the main pool; network events and storage answers on the
// IO pool; every listener call is posted to the application-callback pool,
// never made under mLock. mLock (recursive) guards every member below it;
// the store queries take no engine lock.
#pragma once

#include "downloads/DownloadItem.h"
#include "downloads/DownloadMetricsHandler.h"
#include "downloads/DownloadRequestQueue.h"
#include "downloads/DownloadServices.h"
#include "storage/BaseLock.h"
#include "storage/DownloadStorageConfig.h"

#include <plenkor/DownloadCoordinator.h>
#include <plenkor/DownloadCoordinatorListener.h>
#include <plenkor/PlayerAudioQuality.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace plenkor {

class Connection;
class DASHManifest;
class DownloadDashResponseHandler;
class DownloadProgressiveDataParser;
class DownloadProgressiveResponseHandler;
class Error;
class StorageIdentifier;
class SubstituteZelnEligibilityFetcher;
class TrackManifest;

// One measured piece of a transfer, for the average download rate.
struct ThroughputSample {
  std::chrono::steady_clock::time_point time;
  int64_t durationMs = 0;
  uint64_t bytes = 0;
};

struct UriTextHash {
  size_t operator()(const URI& uri) const;
};
struct UriTextLess {
  bool operator()(const URI& a, const URI& b) const { return a.toString() < b.toString(); }
};

class DownloadCoordinatorEngine : public DownloadCoordinator,
                                  public std::enable_shared_from_this<DownloadCoordinatorEngine> {
 public:
  using ItemMap = std::unordered_map<URI, DownloadItem, UriTextHash>;
  // Opens download storage and calls the ready callback once it is open;
  // throws std::runtime_error when it cannot.
  using StorageOpener =
      std::function<void(const DownloadStorageConfig&, const std::function<void()>&)>;
  // The steady clock the engine reads for progress throttling, the transfer
  // sample window and download durations; tests pass one they move.
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

  // Constructs the engine and starts download storage; once storage is
  // ready, init runs on the main pool. Throws std::runtime_error "Failed to
  // exclude download directories from backup". When storage fails to open,
  // the engine exists but no download can begin.
  static std::shared_ptr<DownloadCoordinatorEngine> create(
      std::shared_ptr<DownloadCoordinatorListener> listener,
      const DownloadCoordinatorConfig& config, StorageOpener openStorage = {},
      SteadyClock clock = {}, DownloadServices services = DownloadServices::live());

  // Use create: the storage start needs the engine's own shared pointer.
  DownloadCoordinatorEngine(std::shared_ptr<DownloadCoordinatorListener> listener,
                            const DownloadCoordinatorConfig& config, SteadyClock clock = {},
                            DownloadServices services = DownloadServices::live());
  ~DownloadCoordinatorEngine() override;

  // DownloadCoordinator.
  void downloadTracks(const std::vector<DownloadRequest>& requests) override;
  void setBackgroundMode(bool background) override;
  void cancelDownloads(const std::vector<std::string>& downloadIds) override;
  void removeDownload(const std::string& trackId, DownloadReason reason) override;
  void removeAllDownloads(const std::optional<std::vector<std::string>>& locations) override;
  void pauseDownload(const std::vector<std::string>& downloadIds) override;
  void resumeDownload(const std::string& downloadId) override;
  std::vector<TrackQualityEntry> getTracks(bool quickplay, int32_t offset) override;
  std::optional<TrackQualityEntry> isAvailableOffline(const std::string& trackUri) override;
  bool queryOfflineLicenses() override;
  void setDownloadOnWifiOnly(bool wifiOnly) override;
  bool isDownloadOnWifiOnly() override;
  std::vector<StorageInfo> getStorageInfo() override;
  std::vector<StorageInfo> getDownloadFolderInfo() override;
  void updateConfig(const DownloadCoordinatorConfig& config) override;
  void mergeDownloadLocation(const std::string& location) override;
  void clearCache() override;
  int64_t getQuickplaySize() override;
  int64_t getSize() override;
  void onDeviceAuthorized() override;
  void perfTest(const std::string& location, const std::string& testName) override;

  // False for good once removeAllDownloads has started.
  virtual bool isValid();

  // The engine's own steps, for its other parts and for tests.

  // Start-up on the main pool, once storage is ready.
  void init();
  // Room below the limit, a request waiting that may start, a valid engine.
  bool canStartDownload();
  // Takes requests off the queue while canStartDownload, and starts each.
  void startNextDownload();
  int32_t maxConcurrentDownloads();
  // The caller holds mLock.
  bool hasPendingDownloads() const;
  // Bytes per second over mThroughputSamples: 0 without samples or time,
  // at most UINT32_MAX. The caller holds mLock.
  uint32_t averageDownloadRate() const;
  // Counts the stored tracks by quality group, logs and reports them.
  void logTrackCountsByQuality();
  // The caller holds mLock.
  std::set<URI, UriTextLess>& getStartAttempts() { return mStartedDownloads; }
  const DownloadStorageConfig& getStorageConfig() const { return mStorageConfig; }
  // Erases the item's start attempt. The caller holds mLock.
  void forgetStartAttempts(const DownloadItem& item);

  // Launches of a download that already has its URL or manifest, from the
  // start of a queued item (resuming false) or a resumption (true); the item
  // names the in-progress entry. The caller may hold mLock.
  // A catalogue download continues from its first missing byte, ends when
  // every byte has arrived, or starts over when no transfer began.
  void restartDownload(const DownloadItem& item, bool resuming);
  // An owned-content download continues its partial file.
  void resumePartialDownload(const DownloadItem& item, bool resuming);

  bool isOnWifi() const;
  static bool qualityMatchesSetting(PlayerAudioQuality stored, int32_t downloadQuality);
  static bool primaryPathDiffers(const DownloadStorageConfig& a, const DownloadStorageConfig& b);
  static bool storageLocationsDiffer(const DownloadStorageConfig& a,
                                     const DownloadStorageConfig& b);
  static bool excludeDownloadDirectoriesFromBackup(const DownloadStorageConfig& config);
  // True when the folder exists; logs the missing folder otherwise.
  static bool downloadLocationExists(const std::filesystem::path& path);
  static std::filesystem::path downloadFolderFor(const DownloadItem& item,
                                                 const DownloadStorageConfig& config);
  // A track id that may become a file name and a key prefix: not empty, not
  // "." or "..", without '/', '\\' or NUL.
  static bool isSafeTrackId(const std::string& trackId);
  // A name the service sent that may become one file name inside a folder:
  // a safe track id without control characters.
  static bool isPlainFileName(const std::string& name);

  // Dispatch: the last step of a start or restart. Sends the prepared request
  // while the download is still in progress, making the item's DASH parser
  // on its first dispatch. Called on the IO thread.
  void dispatchDownloadRequest(const DownloadItem& item, const Http::Request& request,
                               const std::shared_ptr<DownloadDashResponseHandler>& handler,
                               const std::shared_ptr<DASHManifest>& manifest,
                               const StorageIdentifier& storageId, bool restart);

  // Transfer callbacks, bound to the track URI and run on the IO pool: each
  // hands the callback to the download's parser while the download runs,
  // drops it for a paused download and stops the request of an unknown one.
  void relayDashRequestData(const URI& uri, std::string data, const Http::Request& request);
  void relayDashInitRequestComplete(const URI& uri, const Http::Request& request,
                                    const Error& error);
  void relayDashRequestComplete(const URI& uri, const Http::Request& request);
  void relayDashProgress(const URI& uri, uint64_t bytes, const Http::Request& request);
  void relayProgressiveData(const URI& uri, const Http::Request& request, std::string data);
  void relayProgressiveStart(const URI& uri, const Http::Request& request, uint64_t rangeStart,
                             uint64_t total);
  void relayProgressiveRequestComplete(const URI& uri, const Http::Request& request,
                                       const Error& error);
  void relayProgressiveProgress(const URI& uri, const Http::Request& request, uint64_t received,
                                uint64_t total);
  // Adds a measured piece to the window of samples after pruning samples
  // older than the configured window; a piece of 0 ms is ignored.
  void recordTransferSample(std::chrono::steady_clock::time_point time, int64_t durationMs,
                            uint64_t bytes);
  // Tells the host the percent, at most once per progressIntervalMs.
  void onDownloadProgress(const URI& uri, uint16_t percent, const Http::Request& request);
  // The float percent of a transfer as the whole number the engine handles.
  static uint16_t wholePercent(float percent);
  // The end of a DASH transfer.
  void onTransferFinished(const URI& uri, const StorageIdentifier& storageId, const Error& error);
  // Once the new copy is recorded complete: removes the copy it replaces,
  // then runs `then` (at once when there is none).
  void removeReplacedCopy(const URI& uri, std::function<void()> then);
  // A download that failed: removes what it stored and keeps the copy it was
  // to replace.
  void discardFailedDownload(const DownloadItem& item);
  // The end of a file transfer.
  void onFileDownloadComplete(const URI& uri, const Error& error);
  void onRedownloadNeeded(const std::string& catalogueId, const Error& error);
  // The quality recorded to be replaced for the track; Unknown when none.
  PlayerAudioQuality findReplacedQuality(const URI& uri);

  // Ends a download with its result: reports it once and frees its slot.
  void onDownloadComplete(const DownloadItem& item, const Error& error, bool startNext);
  // Ends a DASH download: on success the completed entry is written first.
  void handleFinishedDownload(DownloadItem item, const Error& error);
  // Download storage's answer to the completed entry.
  void markCompleted(const DownloadItem& item, const std::string& storageKey, const Error& error);
  // Ends a file download: the finished file takes its received name, a
  // failed one is deleted. A name already taken is refused (kFileWrite) and
  // both files stay.
  void finishDownload(const DownloadItem& item, const Error& error);
  // Whether another file download writes (or will write) to the path.
  bool isWorkingFileOfAnother(const DownloadItem& ended, const std::filesystem::path& path);
  // The download-initiation-failed or download-terminated metrics of a
  // download that stops. The caller holds mLock.
  void sendTerminationMetrics(DownloadItem& item, const Error& error,
                              const std::string& terminationReason);

 private:
  friend struct DownloadCoordinatorEnginePeer;

  // Opens download storage with a ready callback that holds the engine
  // weakly and posts init to the main pool.
  void startStorage(const StorageOpener& openStorage);
  // The configuration in force, one record for the folders and sizes and
  // one more for each additional location.
  void logConfig() const;

  // Configuration updates. Each of these runs with mLock held.
  // A configuration held while downloads ran is applied, or refused, now;
  // downloads still running are stopped and queued again first.
  void applyPendingConfig();
  // Every running download back into the queue, as a system stop, with the
  // priority and request time it had.
  void requeueRunningDownloads();
  // Puts `config` in force; re-creates the stores when the locations move.
  void applyConfig(const DownloadStorageConfig& config);
  void reportConfigUpdated(const Error& error) const;
  void onNetworkStatusChanged();

  bool isAlreadyPending(const DownloadItem& item);
  bool isQuickplayAlreadyDownloaded(const DownloadItem& item);
  // The item's quality, or High when it has none yet.
  static int32_t wantedQuality(const DownloadItem& item);
  bool findQuickplayCopy(const DownloadItem& item, int32_t& index);
  bool adoptQuickplayCopy(const DownloadItem& item, int32_t& index);
  void onQuickplayMoveProgress(const std::filesystem::path& location, float progress);
  void onQuickplayMoveComplete(const std::string& trackUri, const std::filesystem::path& location,
                               const Error& error);
  void onBackgroundModeChanged(bool background);
  // The store's merge of a location, relayed to the host with the path as
  // UTF-8 text. They take no lock.
  void onMergeProgress(const std::filesystem::path& location, float progress);
  void onMergeCompleted(const std::filesystem::path& location, const Error& error);

  // Steps that later work fills in.
  void startEligibilityFetcher();

  void checkPersistentLicense();

  // Tells the host that every download is stalled, or may run again, and why.
  void notifyStalled(bool stalled, const Error& reason);

  // Pauses: a user stop marks the item, so that only an explicit resume of
  // its id takes it up again; a system stop (network, Wi-Fi-only rule) is
  // undone by the next change that allows transfers. Each takes mLock.
  void pauseDownloads(const std::vector<std::string>& downloadIds, bool userStop,
                      bool startNext);
  // Every running download, as a system stop; starts nothing.
  void pauseAllDownloads();
  void pauseDownloadItem(const std::string& downloadId, bool userStop);
  // A download that is not running. The caller holds mLock.
  void pauseQueuedDownload(const std::string& downloadId, bool userStop);
  void reportPaused(const std::string& downloadId, const Error& error) const;

  // Resumptions of the downloads the user did not pause, each through
  // resumeDownload so that the Wi-Fi-only rule applies to every one.
  void resumeAllDownloads();
  // Only user-initiated ones. The caller holds mLock.
  void resumeUserInitiatedDownloads();
  // Back to running when a slot is free and its request is ready, else back
  // to the queue; an id not paused is requested again. The caller holds mLock.
  void resumeDownloadItem(const std::string& downloadId);
  // Drops the id from both paused containers. The caller holds mLock.
  void eraseFromPaused(const std::string& downloadId);

  // Stops a download for good and removes what it wrote; true when a
  // running, paused or queued download was stopped. The caller holds mLock.
  bool cancelDownload(const std::string& downloadId);
  void removePartialDownload(const std::string& downloadId, const DownloadItem& item);
  // Removes the quickplay copy of a track whose regular download ended. The
  // caller holds mLock.
  void removeQuickplayTrack(const URI& uri);
  void onInvalidDownloadRemoved(const std::string& downloadId, const Error& error);
  // The outcome of a removal the host asked for.
  void onDownloadRemoved(const std::string& downloadId, int32_t reason,
                         PlayerAudioQuality quality, const Error& error);
  // The outcome of clearing one location for removeAllDownloads.
  void onRemoveAllCompleted(const std::string& location, const Error& error);

  // The road of an owned-content download: URL, file, optional file name.
  void requestDownloadUrls(const DownloadItem& item);
  void onDownloadUrl(const URI& uri, const std::string& url);
  void onDownloadUrlsError(const URI& uri, const Error& error);
  // `item` is the pending entry; it may be gone when this returns.
  void startProgressiveDownload(DownloadItem& item, const URI& url);
  void requestFileName(const DownloadItem& item);
  void onFileName(const URI& uri, const std::string& fileName);
  void onFileNameError(const URI& uri, const Error& error);

  // The road of a catalogue download: quality check, manifest, licence,
  // one ranged request.
  void chooseQuality(const DownloadItem& item);
  void noteQualityReplacement(const DownloadItem& item, PlayerAudioQuality stored);
  void requestDownloadManifest(const DownloadItem& item);
  void onManifestReceived(const DownloadItem& item, const std::string& manifest,
                          const std::optional<std::string>& substituteZeln);
  void writeManifest(const DownloadItem& item, const std::string& manifest);
  void writeSubstituteZeln(const DownloadItem& item, const std::string& substituteZeln);
  void onManifestSaved(const DownloadItem& item, const Error& error);
  void onSubstituteZelnSaved(const DownloadItem& item, const std::string& substituteZeln,
                             const Error& error);
  void fetchTrack(const DownloadItem& item, const std::shared_ptr<TrackManifest>& manifest);
  void beginDownload(DownloadItem item, const std::shared_ptr<DASHManifest>& manifest,
                     const Error& licenseResult);
  // Stamps a new transfer period of the in-progress entry and reports it.
  void reportDownloadInitiated(const DownloadItem& item);

  // The handlers and the file parser of a transfer, their callbacks bound
  // weakly to the engine and posted to the IO pool.
  std::shared_ptr<DownloadDashResponseHandler> makeDashHandler(
      const URI& uri, const Http::Request& request, PlayerAudioQuality quality,
      const std::shared_ptr<DASHManifest>& manifest);
  std::shared_ptr<DownloadProgressiveResponseHandler> makeProgressiveHandler(const URI& uri);
  std::shared_ptr<DownloadProgressiveDataParser> makeProgressiveParser(
      const URI& uri, std::shared_ptr<std::ofstream> file);
  // Asks the library service about the item's track; the answer runs the
  // member on the IO pool while the engine lives.
  void askLibrary(const DownloadServices::LibraryCall& call, const DownloadItem& item,
                  void (DownloadCoordinatorEngine::*onValue)(const URI&, const std::string&),
                  void (DownloadCoordinatorEngine::*onFailure)(const URI&, const Error&),
                  std::unique_ptr<Http::RetryPolicy> policy);
  // Runs `call` on the IO pool while the engine lives.
  void postWeakly(std::function<void(DownloadCoordinatorEngine&)> call);
  // What a transfer's callbacks keep instead of the engine: it runs each call
  // it is given on the IO pool while the engine lives.
  using WeakIoPoster = std::function<void(std::function<void(DownloadCoordinatorEngine&)>)>;
  WeakIoPoster weakIoPoster();
  void reportResumed(const std::string& downloadId, const Error& error) const;

  // Start-up refresh of the persistent licence from a stored manifest.
  void refreshPersistentLicense();
  void onLicenseManifest(const std::string& trackUri, const std::string& manifest,
                         const Error& error);
  void refreshLicenseFromManifest(const std::string& trackUri,
                                  const std::shared_ptr<TrackManifest>& manifest);
  void onLicenseRefreshed(const std::string& trackUri, const Error& error);

  std::chrono::steady_clock::time_point now() const;
  // Transfer time of the item: the current period plus the earlier ones.
  int64_t downloadTimeMs(const DownloadItem& item) const;
  // The pending entry a relay forwards to; null after the info line of a
  // paused (or engine-cancelled) download, or after the relay's line and the
  // cancel of the request of an unknown one. The caller holds mLock.
  DownloadItem* relayTarget(const URI& uri, const Http::Request& request, bool cancelled,
                            const char* pausedText, bool warn, const char* missingText);

  // Posts the call to the application-callback pool with a copy of the
  // listener; an exception the host throws is logged and dropped.
  void notifyListener(const char* method,
                      std::function<void(DownloadCoordinatorListener&)> call) const;
  void reportCompleted(const std::string& downloadId, const Error& error) const;

  std::shared_ptr<DownloadCoordinatorListener> mListener;
  mutable BaseLock mLock;
  DownloadRequestQueue mRequestQueue;
  ItemMap mPendingDownloads;
  ItemMap mCancellingDownloads;
  ItemMap mPausedDownloads;
  std::set<URI, UriTextLess> mStartedDownloads;
  std::vector<DownloadItem> mPausedOrder;
  std::vector<std::filesystem::path> mLocationsBeingRemoved;
  DownloadStorageConfig mStorageConfig;
  bool mDownloadOnWifiOnly = false;
  std::shared_ptr<Connection> mNetworkSourceConnection;
  DownloadMetricsHandler mMetricsHandler;
  std::vector<ThroughputSample> mThroughputSamples;
  std::set<std::string> mQuickplayRemovals;
  std::set<TrackQualityEntry> mReplacedQualities;
  bool mStorageInitFailed = false;
  bool mDeviceNotAuthorized = false;
  bool mValid = true;
  std::optional<DownloadCoordinatorConfig> mPendingConfig;
  // Opens the stores at start-up and again when an update moves them;
  // DownloadStorage::initialize unless create was given another. Set before
  // any other thread sees the engine.
  StorageOpener mOpenStorage;
  const SteadyClock mClock;
  const DownloadServices mServices;
  // Made on the IO pool by startEligibilityFetcher; touched only there.
  std::shared_ptr<SubstituteZelnEligibilityFetcher> mEligibilityFetcher;
};

}  // namespace plenkor
