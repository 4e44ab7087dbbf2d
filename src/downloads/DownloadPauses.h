// Pause, resume and cancel: the host's own stops, and the system stops and
// resumptions that follow the network, the Wi-Fi-only rule, background mode
// and device authorisation. A user stop marks the item, so that only an
// explicit resume of its id takes it up again; a system stop is undone by the
// next change that allows transfers.
//
// Threads: the download sequence, which owns its state.
#pragma once

#include "downloads/DownloadContext.h"
#include "downloads/DownloadLedger.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class Connection;
class DashDownloadRoad;
class DownloadConfiguration;
class DownloadOutcomes;
class DownloadRemoval;
class DownloadScheduler;
class Error;
class ProgressiveDownloadRoad;

class DownloadPauses {
 public:
  struct Roads {
    DashDownloadRoad& dash;
    ProgressiveDownloadRoad& progressive;
  };

  DownloadPauses(const DownloadContext& context, const DownloadConfiguration& config,
                 DownloadScheduler& scheduler, Roads roads, DownloadOutcomes& outcomes,
                 DownloadRemoval& removal);
  ~DownloadPauses();

  static bool isOnWifi();

  void setBackgroundMode(bool background);
  void onDeviceAuthorized() PLENKOR_REQUIRES(DownloadSequence::current);
  void setDownloadOnWifiOnly(bool wifiOnly) PLENKOR_REQUIRES(DownloadSequence::current);
  // The setting as the sequence last took it; from any thread, without
  // waiting for the sequence (which may have stopped).
  bool isDownloadOnWifiOnly() const;

  // The host's pause: user stops, then the next requests start.
  void pauseDownload(const std::vector<std::string>& downloadIds)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void pauseDownloadItem(const std::string& downloadId, bool userStop)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // Every running download, as a system stop; starts nothing.
  void pauseAllDownloads() PLENKOR_REQUIRES(DownloadSequence::current);
  // Under the Wi-Fi-only rule off Wi-Fi, a stall; else the download resumes.
  void resumeDownload(const std::string& downloadId) PLENKOR_REQUIRES(DownloadSequence::current);
  // Resumptions of the downloads the user did not pause, each through
  // resumeDownload so that the Wi-Fi-only rule applies to every one.
  void resumeAllDownloads() PLENKOR_REQUIRES(DownloadSequence::current);

  // The host's cancel: each download that ends here is reported once.
  void cancelDownloads(const std::vector<std::string>& downloadIds)
      PLENKOR_REQUIRES(DownloadSequence::current);

  // The forms of the steps above for a step, of any job, on the download
  // sequence.
  void watchNetwork() PLENKOR_REQUIRES(DownloadSequence::current);
  void markDeviceNotAuthorized() PLENKOR_REQUIRES(DownloadSequence::current);
  bool isDeviceNotAuthorized() const PLENKOR_REQUIRES(DownloadSequence::current);
  bool isDownloadOnWifiOnlyOnSequence() const PLENKOR_REQUIRES(DownloadSequence::current);
  void pauseDownloadItemOnSequence(const std::string& downloadId, bool userStop)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void pauseAllDownloadsOnSequence() PLENKOR_REQUIRES(DownloadSequence::current);
  // Stops a download for good and removes what it wrote; true when a
  // running, paused or queued download was stopped.
  bool cancelDownloadOnSequence(const std::string& downloadId)
      PLENKOR_REQUIRES(DownloadSequence::current);

 private:
  // The forms of the steps above for a step of this job already on the
  // sequence.
  void resumeDownloadOnSequence(const std::string& downloadId)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void resumeAllDownloadsOnSequence() PLENKOR_REQUIRES(DownloadSequence::current);

  void onBackgroundModeChanged(bool background) PLENKOR_REQUIRES(DownloadSequence::current);
  void onNetworkStatusChanged() PLENKOR_REQUIRES(DownloadSequence::current);
  void pauseDownloads(const std::vector<std::string>& downloadIds, bool userStop, bool startNext)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // A download that is not running.
  void pauseQueuedDownload(const std::string& downloadId, bool userStop)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void resumeUserInitiatedDownloads() PLENKOR_REQUIRES(DownloadSequence::current);
  // Back to running when a slot is free and its request is ready, else back
  // to the queue; an id not paused is requested again.
  void resumeDownloadItem(const std::string& downloadId)
      PLENKOR_REQUIRES(DownloadSequence::current);

  const DownloadContext mContext;
  const DownloadConfiguration& mConfig;
  DownloadScheduler& mScheduler;
  const Roads mRoads;
  DownloadOutcomes& mOutcomes;
  DownloadRemoval& mRemoval;
  bool mDownloadOnWifiOnly PLENKOR_GUARDED_BY(DownloadSequence::current) = false;
  // mDownloadOnWifiOnly as published for queries off the sequence.
  std::atomic<bool> mPublishedWifiOnly{false};
  bool mDeviceNotAuthorized PLENKOR_GUARDED_BY(DownloadSequence::current) = false;
  std::shared_ptr<Connection> mNetworkSourceConnection;
};

}  // namespace plenkor
