// The outcome of a download: the end of its transfer, the completed entry or
// the finished file, the metrics of its end, and the report to the host that
// frees its slot.
#include "downloads/DownloadCoordinatorEngine.h"

#include "core/Error.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadStorage.h"
#include "storage/Filesystem.h"
#include "storage/PlayerAudioQualityNames.h"
#include "storage/StorageIdentifier.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

}  // namespace

// ---------------------------------------------------------------------------
// The end of a transfer

void DownloadCoordinatorEngine::onTransferFinished(const URI& uri,
                                                   const StorageIdentifier& storageId,
                                                   const Error& error) {
  // The error that is passed on may differ from the one received: kPartialContentResponseFailed
  // becomes kNetworkRequestFailed, while other failures go on unchanged.
  Error outcome = error;
  if (error == Error::kNoError) {
    ENGINE_LOG(info) << "Track has successfully downloaded " << storageId.getKey();
  } else if (error == Error::kNetworkRequestCancelled) {
    // Whoever cancelled the transfer does the bookkeeping: pauseDownloadItem and cancelDownload
    // move the entry and see that the host is told. Finishing it here as well would report it
    // twice.
    ENGINE_LOG(info) << "Download for " << uri.toString() << " was paused";
    return;
  } else if (error == Error::kNetworkConnectionLost) {
    // A lost connection is a system pause, not a failure. With userStop false it does not set
    // mPaused, so resumeAllDownloads can pick the download up when the network returns.
    pauseDownloadItem(uri.toString(), false);
    return;
  } else {
    if (error == Error::kPartialContentResponseFailed) outcome = Error(Error::kNetworkRequestFailed);
    ENGINE_LOG(error) << "Track failed download for " << storageId.getKey() << " with error "
                      << outcome;
  }

  auto held = mLock.scopedUnlock();
  const auto found = mPendingDownloads.find(uri);
  if (found != mPendingDownloads.end()) {
    // The item is passed by value, because handling it can erase the map entry that found points
    // to.
    handleFinishedDownload(found->second, outcome);
  } else {
    ENGINE_LOG(info) << "Could not find pending download for " << uri.toString();
  }
}

// Ends the transfer of a file download. A pending entry is finished, paused, or left waiting for
// its name; an entry found only among the cancelling ones has its leftover file removed and is
// then forgotten.
void DownloadCoordinatorEngine::onFileDownloadComplete(const URI& uri, const Error& error) {
  auto held = mLock.scopedUnlock();
  const std::string id = uri.toString();
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) {
    const auto cancelled = mCancellingDownloads.find(uri);
    if (cancelled == mCancellingDownloads.end()) {
      ENGINE_LOG(warning) << "File download complete for unknown download: " << id;
      return;
    }
    const DownloadItem& item = cancelled->second;
    // The id becomes part of a path that is deleted, so an id that fails isSafeTrackId removes no
    // file. The entry is erased either way.
    if (isSafeTrackId(item.getTrackId())) {
      std::error_code ignored;
      const fs::path file = item.mDownloadFolder / item.getTrackId();
      if (fs::exists(file, ignored)) Filesystem::removeFile(file);
    }
    // The entry goes only after its file, because isWorkingFileOfAnother counts cancelling
    // downloads as still using their working path.
    mCancellingDownloads.erase(cancelled);
    return;
  }
  if (error == Error::kNetworkRequestCancelled) {
    ENGINE_LOG(info) << "Download for " << id << " was paused";
    return;
  }
  if (error == Error::kNetworkConnectionLost) {
    pauseDownloadItem(id, false);
    // The pause moves the entry out of mPendingDownloads, so found must not be used after this
    // call.
    return;
  }
  DownloadItem& item = found->second;
  // With received names in use, a finished transfer without its name has two ways to go. If the
  // name is still awaited, the state becomes kFileNameAwaitedAfterTransfer and the entry stays
  // pending; in any other state the name will not come and the download ends with kFileWrite. A
  // failed transfer needs no name and is finished with its own error.
  if (mStorageConfig.useReceivedFileNames && item.mFileNameState != DownloadItem::kFileNameReceived) {
    if (error == Error::kNoError && item.mFileNameState == DownloadItem::kFileNameAwaited) {
      // A slower name request must not cost the finished file: it waits.
      ENGINE_LOG(info) << "File download complete for " << id << ", waiting for its file name";
      item.mFileNameState = DownloadItem::kFileNameAwaitedAfterTransfer;
      return;
    }
    if (error == Error::kNoError) {
      ENGINE_LOG(error) << "Failed to download " << id << " as its file name could not be read";
      finishDownload(item, Error(Error::kFileWrite));
      return;
    }
    ENGINE_LOG(error) << "Failed to download " << id << " with error: " << error;
  }
  finishDownload(item, error);
}

// ---------------------------------------------------------------------------
// Finishing downloads

int64_t DownloadCoordinatorEngine::downloadTimeMs(const DownloadItem& item) const {
  // Time spent downloading over all runs: the current run, cut to whole milliseconds, plus what
  // earlier pauses added to mActiveDurationMs. For example, 2,500,900,000 ns since mInitiatedTime
  // and 4000 ms stored give 2500 + 4000 = 6500.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now() - item.mInitiatedTime).count() /
             1000000 +
         item.mActiveDurationMs;
}

void DownloadCoordinatorEngine::sendTerminationMetrics(DownloadItem& item, const Error& error,
                                                       const std::string& terminationReason) {
  // A download that fails before its initiation is complete is counted as a failed initiation, not
  // as a termination. The flag and the throughput samples stay as they are in that case.
  if (item.mInitiationPending && error.isError()) {
    mMetricsHandler.sendDownloadInitiationFailed(item.mTrackUri, item.mQuality, item.mReason,
                                                 error.getCodeName());
    return;
  }
  // Covers only the time since mInitiatedTime. Unlike downloadTimeMs, it leaves out the earlier
  // runs held in mActiveDurationMs.
  const int64_t durationMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now() - item.mInitiatedTime).count() /
      1000000;
  mMetricsHandler.sendDownloadTerminated(item.mTrackUri, item.mQuality, item.mReason,
                                         error.getCodeName(), item.mRequest.uri().toString(),
                                         terminationReason, durationMs, item.mRetryCount,
                                         averageDownloadRate());
  // Marks the item as not yet initiated again, so that one run is not reported as terminated
  // twice: pausing and cancelling check this flag first. The samples are cleared only after
  // averageDownloadRate() has been read for the report.
  item.mInitiationPending = true;
  mThroughputSamples.clear();
}

// Last step for downloads recorded in storage: sends the metrics, tells the host, frees the slot
// and, if asked, starts the next download.
void DownloadCoordinatorEngine::onDownloadComplete(const DownloadItem& item, const Error& error,
                                                   bool startNext) {
  auto held = mLock.scopedUnlock();
  // The pending entry serves as the guard against a second end. Once it has been erased, a late or
  // repeated call for the same track does nothing.
  if (mPendingDownloads.count(item.mTrackUri) == 0) return;
  // A copy: the item may be the pending entry, erased below.
  DownloadItem ended = item;
  const std::string id = ended.mTrackUri.toString();
  forgetStartAttempts(ended);
  sendTerminationMetrics(ended, error, error == Error::kNoError ? "trackFinished" : "error");
  ENGINE_LOG(info) << "Download complete called for " << id << " with error (or lacktherof) "
                   << error;
  reportCompleted(id, error);
  mPendingDownloads.erase(ended.mTrackUri);
  // Must follow the erase, since the ended download would otherwise still count among the pending
  // ones.
  if (startNext) startNextDownload();
}

// Takes the item by value, as the storage callback and the erase in onDownloadComplete can both
// outlast or remove the map entry it came from. A failed download is cleaned up and reported at
// once; a good one is first recorded as completed, and markCompleted then carries on.
void DownloadCoordinatorEngine::handleFinishedDownload(DownloadItem item, const Error& error) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  if (mPendingDownloads.count(item.mTrackUri) == 0) {
    ENGINE_LOG(info) << "Handling finished download for item not in the pending map, item: " << id;
    return;
  }
  if (error.isError()) {
    // Nothing resumes a failed download: what it stored would stay for good.
    discardFailedDownload(item);
    onDownloadComplete(item, error, true);
    return;
  }
  std::shared_ptr<DownloadCoordinatorEngine> self = shared_from_this();
  try {
    const CompletedIdentifier key(TrackURI(id), static_cast<PlayerAudioQuality>(item.mQuality));
    // Storage may answer at once, on this thread and under mLock.
    DownloadStorage::setCompletedTracks(
        key, item.mReason, [self, item](const std::string& storageKey, const Error& written) {
          self->markCompleted(item, storageKey, written);
        });
  } catch (const std::exception& e) {
    // A track that cannot be keyed cannot be recorded; it must not stay pending.
    ENGINE_LOG(error) << "Could not set completed on track " << id << ": " << e.what();
    markCompleted(item, std::string(), Error(Error::kFileWrite));
  }
}

// Runs once storage has answered, or directly when the key could not be built. On both paths it
// ends in announce, which frees the slot, so a track that could not be recorded does not block the
// queue.
void DownloadCoordinatorEngine::markCompleted(const DownloadItem& item,
                                              const std::string& /*storageKey*/,
                                              const Error& error) {
  const std::string id = item.mTrackUri.toString();
  const std::string quality = toString(static_cast<PlayerAudioQuality>(item.mQuality));
  auto self = shared_from_this();
  // Holds copies of the item and the error and a shared pointer to the engine, because
  // removeReplacedCopy is handed this callback and may call it after markCompleted has returned.
  // It takes mLock itself for that reason.
  auto announce = [self, item, error] {
    auto held = self->mLock.scopedUnlock();
    self->mMetricsHandler.sendTrackDownloaded(item, self->downloadTimeMs(item));
    self->onDownloadComplete(item, error, true);
  };
  if (error.isError()) {
    ENGINE_LOG(error) << "Could not set completed on track " << id << " with quality " << quality;
    // Without a completed entry the stored data could not be found again, so it is discarded
    // before the failure is announced.
    discardFailedDownload(item);
    announce();
    return;
  }
  ENGINE_LOG(info) << "Added completed entry in the database for track " << id << " with quality "
                   << quality;
  // Only now is the new copy findable: the old one may go, and the download
  // is announced once it has gone, so that a host that stops then finds one
  // whole copy.
  removeReplacedCopy(item.mTrackUri, announce);
}

bool DownloadCoordinatorEngine::isPlainFileName(const std::string& name) {
  if (!isSafeTrackId(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, fall below 0x20 and
    // be refused as a control character. As 195 it passes, while a newline (10) and DEL (127) are
    // still refused.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Tells whether another download, pending, paused, cancelling or queued, writes to this path. The
// file system alone cannot answer that, as a waiting download may not have created its file yet.
bool DownloadCoordinatorEngine::isWorkingFileOfAnother(const DownloadItem& ended,
                                                       const fs::path& path) {
  auto held = mLock.scopedUnlock();
  const auto writesTo = [&](const DownloadItem& other) {
    // The ended download is left out, since its own working path is no conflict.
    if (!other.isOwnedTrack() || other.mTrackUri == ended.mTrackUri) return false;
    try {
      return other.mDownloadFolder / Filesystem::toPath(other.getTrackId()) == path;
    } catch (const std::exception&) {
      // A track id that cannot be turned into a path names no file, so it cannot clash.
      return false;
    }
  };
  const auto inMap = [&](const ItemMap& items) {
    return std::any_of(items.begin(), items.end(),
                       [&](const auto& entry) { return writesTo(entry.second); });
  };
  const std::vector<DownloadItem>& queued = mRequestQueue.items();
  return inMap(mPendingDownloads) || inMap(mPausedDownloads) || inMap(mCancellingDownloads) ||
         std::any_of(queued.begin(), queued.end(), writesTo);
}

// Last step for downloads kept as plain files: gives the file its final name or removes it, sends
// the metrics, tells the host, then frees the slot and starts the next download.
void DownloadCoordinatorEngine::finishDownload(const DownloadItem& item, const Error& error) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  if (mPendingDownloads.count(item.mTrackUri) == 0) {
    ENGINE_LOG(info) << "Trying to handle download for item not in the pending map, item: " << id;
    return;
  }
  // A copy: the item may be the pending entry, erased below.
  DownloadItem ended = item;
  // Two errors are kept apart: error is how the transfer ended, outcome is what the host hears. A
  // complete transfer whose rename fails has error kNoError and outcome kFileWrite.
  Error outcome = error;
  fs::path working;
  fs::path finalPath;
  // A finished file whose name is taken stays under its working name.
  bool keepWorking = false;
  try {
    working = ended.mDownloadFolder / Filesystem::toPath(ended.getTrackId());
    if (error == Error::kNoError && mStorageConfig.useReceivedFileNames) {
      // The name comes from the service: it may only name a file in the folder.
      if (!isPlainFileName(ended.mFileName)) {
        // The catch below turns this into kFileWrite and deletes the working file.
        throw std::invalid_argument("the received file name is not a plain file name");
      }
      finalPath = ended.mDownloadFolder / Filesystem::toPath(ended.mFileName);
      // Three cases: a final name equal to the working name needs no rename; a path another
      // download writes to is refused with EEXIST, without touching the disk; otherwise the rename
      // itself fails if the target exists. The last two give the same EEXIST detail, which keeps
      // the working file.
      const Error renamed = finalPath == working ? Error(Error::kNoError)
                            : isWorkingFileOfAnother(ended, finalPath)
                                ? Error(Error::kSystemOtherError, EEXIST)
                                : Filesystem::renameWithoutReplacing(working, finalPath);
      if (renamed.isError()) {
        ENGINE_LOG(error) << "Failed to rename download from " << working.string() << " to "
                          << finalPath.string() << " with boost or std system error: " << renamed;
        outcome = Error(Error::kFileWrite);
        keepWorking = renamed.getDetail() == EEXIST;
      }
    }
    // Only a failed transfer is checked for a full disk. The host then gets kStorageFull in place
    // of the transfer's own error.
    if (error.isError() && Filesystem::isDiskFull(ended.mDownloadFolder)) {
      outcome = Error(Error::kStorageFull);
    }
    std::error_code ignored;
    if (outcome.isError() && !keepWorking && fs::exists(working, ignored)) {
      Filesystem::removeFile(working);
    }
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Failed to rename download from " << working.string() << " to "
                      << (finalPath.empty() ? ended.mFileName : finalPath.string())
                      << " with error: " << e.what();
    outcome = Error(Error::kFileWrite);
    std::error_code ignored;
    // Uses the overload with an error code, so the clean-up does not throw out of the handler. The
    // path is still empty if building it was what failed.
    if (!working.empty()) fs::remove(working, ignored);
  }
  if (outcome == Error::kNoError) mMetricsHandler.sendTrackDownloaded(ended, downloadTimeMs(ended));
  // The reason follows the transfer, not the outcome: a file that arrived but could not be renamed
  // is sent as "trackFinished" together with the code for kFileWrite.
  sendTerminationMetrics(ended, outcome, error == Error::kNoError ? "trackFinished" : "error");
  const std::string fileName = ended.mFileName;
  notifyListener("downloadCompleted", [id, outcome, fileName](DownloadCoordinatorListener& listener) {
    listener.downloadCompleted(id, EngineError::fromError(outcome), fileName);
  });
  if (mPendingDownloads.count(ended.mTrackUri) != 0) {
    forgetStartAttempts(ended);
    mPendingDownloads.erase(ended.mTrackUri);
  }
  startNextDownload();
}

}  // namespace plenkor
