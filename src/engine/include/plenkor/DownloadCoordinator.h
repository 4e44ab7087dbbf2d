// The host's interface to offline downloads, handed out by
// Player::createDownloadCoordinator.
#pragma once

#include <plenkor/DownloadCoordinatorConfig.h>
#include <plenkor/Export.h>
#include <plenkor/StorageInfo.h>
#include <plenkor/TrackQualityEntry.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

// Why a download is made or removed; the download metrics report each value
// by its name, and any other value as "Unknown".
enum class DownloadReason : int32_t {
  UserInitiated = 0,
  UserEligibilityDowngrade = 1,
  UserEligibilityUpgrade = 2,
  AutomaticDownload = 3,
  ContentEligibilityUpgrade = 4,
  ContentEligibilityDowngrade = 5,
  DownloadSettingUpgrade = 6,
  DownloadSettingDowngrade = 7,
  // Kept in the quickplay location, at the saver quality.
  QuickPlay = 8,
  NewDRMDownload = 9,
};

// One track to download.
struct DownloadRequest {
  // The track URI text; it is also the download's id in every listener call.
  std::string trackUri;
  // The smaller value starts first, equal ones in request order; a request of
  // priority 2 waits while the network is a mobile one.
  int32_t priority = 0;
  DownloadReason reason = DownloadReason::UserInitiated;
};

// Every operation may be called from any host thread and returns at once;
// outcomes reach the DownloadCoordinatorListener on the engine's
// application-callback thread. No operation throws: a text that is no track
// URI gives an empty answer, false, or a listener call with a failure. A
// command whose work fails inside the engine is answered once, through its
// own listener call, with kInternalError: downloadCompleted for
// downloadTracks (the requests neither started nor queued) and cancelDownloads,
// downloadRemoved for removeDownload and removeAllDownloads (each location
// given, or an empty one for the configured locations), downloadPaused,
// downloadResumed, configUpdated for updateConfig and setDownloadOnWifiOnly,
// and downloadsStalled(true) for onDeviceAuthorized.
//
// After Player::shutdown a coordinator the host still holds does nothing and
// calls no listener: each command returns at once (an error record says it
// did not run), and each query answers at once with its empty answer: no
// tracks, an empty optional, no storage records, false, 0.
// isDownloadOnWifiOnly keeps the last setting.
class PLENKOR_EXPORT DownloadCoordinator {
 public:
  virtual ~DownloadCoordinator();

  // Queues one download per request and starts as many as the concurrency
  // limit allows. A request that cannot start is answered through
  // downloadCompleted with its failure.
  virtual void downloadTracks(const std::vector<DownloadRequest>& requests) = 0;
  // Pauses every download and resumes them when the network allows.
  virtual void setBackgroundMode(bool background) = 0;
  virtual void cancelDownloads(const std::vector<std::string>& downloadIds) = 0;
  virtual void removeDownload(const std::string& trackId, DownloadReason reason) = 0;
  // Cancels everything and removes the given download locations, or the
  // configured ones; the coordinator cannot be used afterwards, and the next
  // createDownloadCoordinator makes a new one.
  virtual void removeAllDownloads(const std::optional<std::vector<std::string>>& locations) = 0;
  virtual void pauseDownload(const std::vector<std::string>& downloadIds) = 0;
  virtual void resumeDownload(const std::string& downloadId) = 0;
  // Stored tracks from the entry offset on, of the quickplay location or of
  // the download locations.
  virtual std::vector<TrackQualityEntry> getTracks(bool quickplay, int32_t offset) = 0;
  // The quality at which the track is stored, with the caller's text; empty
  // when it is not stored.
  virtual std::optional<TrackQualityEntry> isAvailableOffline(const std::string& trackUri) = 0;
  // Whether persistent offline licences are present on the device.
  virtual bool queryOfflineLicenses() = 0;
  virtual void setDownloadOnWifiOnly(bool wifiOnly) = 0;
  virtual bool isDownloadOnWifiOnly() = 0;
  // One record per download store; sizes in whole megabytes.
  virtual std::vector<StorageInfo> getStorageInfo() = 0;
  virtual std::vector<StorageInfo> getDownloadFolderInfo() = 0;
  virtual void updateConfig(const DownloadCoordinatorConfig& config) = 0;
  virtual void mergeDownloadLocation(const std::string& location) = 0;
  // Does nothing.
  virtual void clearCache() = 0;
  // Megabytes used by the quickplay store; 0 without one.
  virtual int64_t getQuickplaySize() = 0;
  // Megabytes used by all download stores.
  virtual int64_t getSize() = 0;
  // Lifts the stall that a refused device caused and resumes the downloads.
  virtual void onDeviceAuthorized() = 0;
  // Times writes and reads of download storage in a scratch store under the
  // folder.
  virtual void perfTest(const std::string& location, const std::string& testName) = 0;
};

}  // namespace plenkor
