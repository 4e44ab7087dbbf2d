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
  void onDeviceAuthorized() PLENKOR_EXCLUDES(mContext.ledger.sequence());
  void setDownloadOnWifiOnly(bool wifiOnly) PLENKOR_EXCLUDES(mContext.ledger.sequence());
  // The setting as the sequence last took it; from any thread, without
  // waiting for the sequence (which may have stopped).
  bool isDownloadOnWifiOnly() const;

  // The host's pause: user stops, then the next requests start.
  void pauseDownload(const std::vector<std::string>& downloadIds)
      PLENKOR_EXCLUDES(mContext.ledger.sequence());
  void pauseDownloadItem(const std::string& downloadId, bool userStop)
      PLENKOR_EXCLUDES(mContext.ledger.sequence());
  // Every running download, as a system stop; starts nothing.
  void pauseAllDownloads() PLENKOR_EXCLUDES(mContext.ledger.sequence());
  // Under the Wi-Fi-only rule off Wi-Fi, a stall; else the download resumes.
  void resumeDownload(const std::string& downloadId) PLENKOR_EXCLUDES(mContext.ledger.sequence());
  // Resumptions of the downloads the user did not pause, each through
  // resumeDownload so that the Wi-Fi-only rule applies to every one.
  void resumeAllDownloads() PLENKOR_EXCLUDES(mContext.ledger.sequence());

  // The host's cancel: each download that ends here is reported once.
  void cancelDownloads(const std::vector<std::string>& downloadIds)
      PLENKOR_EXCLUDES(mContext.ledger.sequence());

  // The forms of the steps above for a step, of any job, on the download
  // sequence: `sequence` is the one it runs on (DownloadLedger::assertOnSequence).
  void watchNetwork(const DownloadLedger::Sequence& sequence) PLENKOR_REQUIRES(sequence);
  void markDeviceNotAuthorized(const DownloadLedger::Sequence& sequence) PLENKOR_REQUIRES(sequence);
  bool isDeviceNotAuthorized(const DownloadLedger::Sequence& sequence) const
      PLENKOR_REQUIRES(sequence);
  bool isDownloadOnWifiOnlyOnSequence(const DownloadLedger::Sequence& sequence) const
      PLENKOR_REQUIRES(sequence);
  void pauseDownloadItemOnSequence(const DownloadLedger::Sequence& sequence,
                                   const std::string& downloadId, bool userStop)
      PLENKOR_REQUIRES(sequence);
  void pauseAllDownloadsOnSequence(const DownloadLedger::Sequence& sequence)
      PLENKOR_REQUIRES(sequence);
  // Stops a download for good and removes what it wrote; true when a
  // running, paused or queued download was stopped.
  bool cancelDownloadOnSequence(const DownloadLedger::Sequence& sequence,
                                const std::string& downloadId) PLENKOR_REQUIRES(sequence);

 private:
  // The forms of the steps above for a step of this job already on the
  // sequence.
  void resumeDownloadOnSequence(const std::string& downloadId)
      PLENKOR_REQUIRES(mContext.ledger.sequence());
  void resumeAllDownloadsOnSequence() PLENKOR_REQUIRES(mContext.ledger.sequence());

  void onBackgroundModeChanged(bool background) PLENKOR_EXCLUDES(mContext.ledger.sequence());
  void onNetworkStatusChanged() PLENKOR_EXCLUDES(mContext.ledger.sequence());
  void pauseDownloads(const std::vector<std::string>& downloadIds, bool userStop, bool startNext)
      PLENKOR_REQUIRES(mContext.ledger.sequence());
  // A download that is not running.
  void pauseQueuedDownload(const std::string& downloadId, bool userStop)
      PLENKOR_REQUIRES(mContext.ledger.sequence());
  void resumeUserInitiatedDownloads() PLENKOR_REQUIRES(mContext.ledger.sequence());
  // Back to running when a slot is free and its request is ready, else back
  // to the queue; an id not paused is requested again.
  void resumeDownloadItem(const std::string& downloadId)
      PLENKOR_REQUIRES(mContext.ledger.sequence());

  const DownloadContext mContext;
  const DownloadConfiguration& mConfig;
  DownloadScheduler& mScheduler;
  const Roads mRoads;
  DownloadOutcomes& mOutcomes;
  DownloadRemoval& mRemoval;
  bool mDownloadOnWifiOnly PLENKOR_GUARDED_BY(mContext.ledger.sequence()) = false;
  // mDownloadOnWifiOnly as published for queries off the sequence.
  std::atomic<bool> mPublishedWifiOnly{false};
  bool mDeviceNotAuthorized PLENKOR_GUARDED_BY(mContext.ledger.sequence()) = false;
  std::shared_ptr<Connection> mNetworkSourceConnection;
};

}  // namespace plenkor
