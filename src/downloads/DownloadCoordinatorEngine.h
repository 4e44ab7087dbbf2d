// The download coordinator: queues the host's download requests, admits
// them up to the concurrency limit, and answers what is stored offline.
//
// Threads: the DownloadCoordinator operations run on the host's threads;
// init runs once on the main pool; network events and storage answers on the
// IO pool; every listener call is posted to the application-callback pool,
// never made under mLock. mLock (recursive) guards every member below it;
// the store queries take no engine lock.
#pragma once

#include "downloads/BaseLock.h"
#include "downloads/DownloadItem.h"
#include "downloads/DownloadMetricsHandler.h"
#include "downloads/DownloadRequestQueue.h"
#include "downloads/DownloadStorageConfig.h"

#include <plenkor/DownloadCoordinator.h>
#include <plenkor/DownloadCoordinatorListener.h>
#include <plenkor/PlayerAudioQuality.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace plenkor {

class Connection;
class Error;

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

  // Constructs the engine and starts download storage; once storage is
  // ready, init runs on the main pool. Throws std::runtime_error "Failed to
  // exclude download directories from backup". When storage fails to open,
  // the engine exists but no download can begin.
  static std::shared_ptr<DownloadCoordinatorEngine> create(
      std::shared_ptr<DownloadCoordinatorListener> listener,
      const DownloadCoordinatorConfig& config, StorageOpener openStorage = {});

  // Use create: the storage start needs the engine's own shared pointer.
  DownloadCoordinatorEngine(std::shared_ptr<DownloadCoordinatorListener> listener,
                            const DownloadCoordinatorConfig& config);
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

 private:
  friend struct DownloadCoordinatorEnginePeer;

  // Opens download storage with a ready callback that holds the engine
  // weakly and posts init to the main pool.
  void startStorage(const StorageOpener& openStorage);
  void logConfig() const;
  void onNetworkStatusChanged();

  bool isAlreadyPending(const DownloadItem& item);
  bool isQuickplayAlreadyDownloaded(const DownloadItem& item);
  bool findQuickplayCopy(const DownloadItem& item, int32_t& index);
  bool adoptQuickplayCopy(const DownloadItem& item, int32_t& index);
  void onQuickplayMoveProgress(const std::filesystem::path& location, float progress);
  void onQuickplayMoveComplete(const std::string& trackUri, const std::filesystem::path& location,
                               const Error& error);
  void onBackgroundModeChanged(bool background);

  // Steps that later work fills in.
  void applyPendingConfig();
  void checkPersistentLicense();
  void startEligibilityFetcher();
  void notifyStalled(bool stalled, const Error& reason);
  void pauseAllDownloads();
  void resumeAllDownloads();
  void requestDownloadUrls(const DownloadItem& item);
  void resumePartialDownload(const DownloadItem& item, bool resuming);
  void restartDownload(const DownloadItem& item, bool resuming);
  void chooseQuality(const DownloadItem& item);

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
};

}  // namespace plenkor
