// How a download ends: the end of its transfer, the completed entry or the
// finished file, the metrics of its end, and the report to the host that
// frees its slot; and on the way, the progress the host is told.
//
// Threads: each step runs on the download sequence. The transfer samples
// have their own window and lock.
#pragma once

#include "downloads/DownloadContext.h"
#include "downloads/DownloadLedger.h"
#include "downloads/ThroughputWindow.h"

#include <plenkor/PlayerAudioQuality.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace plenkor {

class DownloadConfiguration;
class DownloadPauses;
class DownloadRemoval;
class DownloadScheduler;
class Error;
class StorageIdentifier;
class URI;
struct DownloadItem;
namespace Http {
class Request;
}

class DownloadOutcomes {
 public:
  DownloadOutcomes(const DownloadContext& context, const DownloadConfiguration& config,
                   DownloadRemoval& removal, DownloadPauses& pauses, DownloadScheduler& scheduler);

  // From here on, an exception escaping the work of a running download fails
  // that download. Once, when the engine's lifetime is bound.
  void watchOwnedWork();

  // The samples of the running transfers, for the rate a download's end reports.
  ThroughputWindow& throughput() { return mThroughput; }

  // Tells the host the percent, at most once per progressIntervalMs.
  void reportProgress(const URI& uri, uint16_t percent, const Http::Request& request)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // The float percent of a transfer as the whole number the engine handles.
  static uint16_t wholePercent(float percent);

  // The end of a DASH transfer.
  void onTransferFinished(const URI& uri, const StorageIdentifier& storageId, const Error& error)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void onTransferFinishedOnSequence(const URI& uri, const StorageIdentifier& storageId,
                                    const Error& error) PLENKOR_REQUIRES(DownloadSequence::current);
  // The end of a file transfer.
  void onFileDownloadComplete(const URI& uri, const Error& error)
      PLENKOR_REQUIRES(DownloadSequence::current);

  // Ends a DASH download: on success the completed entry is written first.
  void handleFinishedDownload(DownloadItem item, const Error& error)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // Ends a file download: the finished file takes its received name, a
  // failed one is deleted. A name already taken is refused (kFileWrite) and
  // both files stay.
  void finishDownload(const DownloadItem& item, const Error& error)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // The download-initiation-failed or download-terminated metrics of a
  // download that stops.
  void sendTerminationMetrics(DownloadItem& item, const Error& error,
                              const std::string& terminationReason);

  // The forms of the steps above for a step, of any job, on the download
  // sequence.
  void reportProgressOnSequence(const URI& uri, uint16_t percent, const Http::Request& request)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void reportInitiated(const DownloadItem& item) PLENKOR_REQUIRES(DownloadSequence::current);
  // Ends a download with its result: reports it once and frees its slot.
  void onDownloadCompleteOnSequence(const DownloadItem& item, const Error& error, bool startNext)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void handleFinishedDownloadOnSequence(DownloadItem item, const Error& error)
      PLENKOR_REQUIRES(DownloadSequence::current);
  void finishDownloadOnSequence(const DownloadItem& item, const Error& error)
      PLENKOR_REQUIRES(DownloadSequence::current);

  // The steps of an answer that may come at once, inside the step on the
  // sequence that asked (download storage answering within the call, a DASH
  // parser reporting within a relay), or later from another thread: each
  // runs at once in the first case, else as a task on the sequence of its
  // own (DownloadLifetime::dispatchKeepingAlive).
  void reportProgressAnswered(const URI& uri, float percent, const Http::Request& request);
  void onTransferFinishedAnswered(const URI& uri, const StorageIdentifier& storageId,
                                  const Error& error);
  void handleFinishedDownloadAnswered(const DownloadItem& item, const Error& error);

 private:
  // An exception escaped a task of the running download's own work (on any
  // pool): the download fails, once, with kInternalError, its transfer
  // stopped and what it stored discarded, and the host hears it.
  void failThrownDownloadOnSequence(const URI& uri, const std::string& what)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // Download storage's answer to the completed entry.
  void markCompleted(const DownloadItem& item, const Error& error)
      PLENKOR_REQUIRES(DownloadSequence::current);
  // Whether another file download writes (or will write) to the path.
  bool isWorkingFileOfAnother(const DownloadItem& ended, const std::filesystem::path& path) const
      PLENKOR_REQUIRES(DownloadSequence::current);
  // Transfer time of the item: the current period plus the earlier ones.
  int64_t downloadTimeMs(const DownloadItem& item) const;

  const DownloadContext mContext;
  const DownloadConfiguration& mConfig;
  DownloadRemoval& mRemoval;
  DownloadPauses& mPauses;
  DownloadScheduler& mScheduler;
  ThroughputWindow mThroughput;
};

}  // namespace plenkor
