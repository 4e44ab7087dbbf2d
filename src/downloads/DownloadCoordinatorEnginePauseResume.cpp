// Pause, resume and cancel: the host's own stops, and the system stops and
// resumptions that follow the network, the Wi-Fi-only rule, background mode
// and device authorisation.
#include "downloads/DownloadCoordinatorEngine.h"

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "downloads/DownloadDataParser.h"
#include "downloads/DownloadProgressiveDataParser.h"
#include "network/Client.h"
#include "network/NetworkStatus.h"
#include "storage/DownloadReasonCodes.h"
#include "storage/DownloadStorage.h"

#include <algorithm>
#include <exception>

namespace plenkor {

// ---------------------------------------------------------------------------
// Stalls, pauses and resumptions

void DownloadCoordinatorEngine::setBackgroundMode(bool background) {
  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread,
                   [self, background] { self->onBackgroundModeChanged(background); });
}

void DownloadCoordinatorEngine::onBackgroundModeChanged(bool background) {
  auto held = mLock.scopedUnlock();
  ENGINE_LOG(info) << "Trying to switch to " << (background ? "background mode" : "foreground mode");
  // Running transfers are stopped in either direction of the switch and started again only if the
  // network allows it. Otherwise they stay in the paused list, where a later network change can
  // resume them.
  pauseAllDownloads();
  if (!NetworkStatus::isConnected() || (mDownloadOnWifiOnly && !isOnWifi())) {
    ENGINE_LOG(warning)
        << "When switching between background/foreground, network condition doesn't allow "
           "resume all";
  } else {
    resumeAllDownloads();
  }
}

void DownloadCoordinatorEngine::onDeviceAuthorized() {
  auto held = mLock.scopedUnlock();
  // Only the first call after a refusal has an effect; later ones find the flag cleared and
  // neither notify nor resume.
  if (!mDeviceNotAuthorized) return;
  notifyStalled(false, Error::kDeviceNotAuthorized);
  mDeviceNotAuthorized = false;
  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [self] { self->resumeAllDownloads(); });
}

void DownloadCoordinatorEngine::notifyStalled(bool stalled, const Error& reason) {
  ENGINE_LOG(info) << "All downloads are " << (stalled ? "stalled" : "unstalled")
                   << " with reason: " << reason;
  notifyListener("downloadsStalled", [stalled, reason](DownloadCoordinatorListener& listener) {
    listener.downloadsStalled(stalled, EngineError::fromError(reason));
  });
}

void DownloadCoordinatorEngine::reportPaused(const std::string& downloadId,
                                             const Error& error) const {
  notifyListener("downloadPaused", [downloadId, error](DownloadCoordinatorListener& listener) {
    listener.downloadPaused(downloadId, EngineError::fromError(error));
  });
}

void DownloadCoordinatorEngine::reportResumed(const std::string& downloadId,
                                              const Error& error) const {
  notifyListener("downloadResumed", [downloadId, error](DownloadCoordinatorListener& listener) {
    listener.downloadResumed(downloadId, EngineError::fromError(error));
  });
}

void DownloadCoordinatorEngine::pauseDownload(const std::vector<std::string>& downloadIds) {
  auto held = mLock.scopedUnlock();
  // The slots freed here may go to queued downloads, since the host stopped only the ones it
  // named.
  pauseDownloads(downloadIds, true, true);
}

void DownloadCoordinatorEngine::pauseDownloads(const std::vector<std::string>& downloadIds,
                                               bool userStop, bool startNext) {
  for (const std::string& id : downloadIds) pauseDownloadItem(std::string(id), userStop);
  // Runs after the whole list has been paused. Starting sooner could launch a queued download that
  // is itself further down the list.
  if (startNext) startNextDownload();
}

void DownloadCoordinatorEngine::pauseAllDownloads() {
  auto held = mLock.scopedUnlock();
  // Listed first: each pause erases its entry.
  std::vector<std::string> ids;
  for (const auto& entry : mPendingDownloads) ids.push_back(entry.first.toString());
  // Passes startNext as false, because a queued download would otherwise take the slot that was
  // just emptied, and not everything would be stopped.
  pauseDownloads(ids, false, false);
}

// Stops a running transfer and moves its entry from the pending map to the paused ones. An id that
// is not pending is handed to pauseQueuedDownload. userStop decides whether automatic resumption
// may pick the download up again.
void DownloadCoordinatorEngine::pauseDownloadItem(const std::string& downloadId, bool userStop) {
  auto held = mLock.scopedUnlock();
  const URI uri(downloadId);
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) {
    pauseQueuedDownload(downloadId, userStop);
    return;
  }
  DownloadItem& item = found->second;
  // Progress of 100 is not enough by itself; the parser must also report its request as completed.
  // Such a download is left pending so that its normal completion can finish it.
  if (item.mLastProgressPercent == 100 && item.mDashParser &&
      item.mDashParser->isRequestCompleted()) {
    ENGINE_LOG(info) << "Trying to pause download for track: " << downloadId
                     << " which has finished downloading.";
    return;
  }
  ENGINE_LOG(info) << "Download pause called for trackId: " << downloadId;
  Http::Client::cancelDownload(item.mRequest);
  // A file download continues from the size of its file on disk: nothing
  // may stay in the stream's buffer.
  if (item.mProgressiveParser) item.mProgressiveParser->closeFile();
  // A run that never got past its initiation has nothing to terminate. Otherwise this call sets
  // mInitiationPending again, and the change travels with the copy into the paused list.
  if (!item.mInitiationPending) {
    sendTerminationMetrics(item, Error(Error::kNoError), userStop ? "UserStop" : "systemStop");
  }
  // Adds this run to the stored total before the item is copied, so downloadTimeMs still counts it
  // after a resume: 3000 ms stored and a run of 1250 ms give 4250.
  item.mActiveDurationMs +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(now() - item.mInitiatedTime).count() /
      1000000;
  // This mark makes resumeAllDownloads and resumeUserInitiatedDownloads skip the item. A system
  // stop does not set it.
  if (userStop) item.mPaused = true;
  reportPaused(downloadId, Error::kNoError);
  forgetStartAttempts(item);
  // The copy must come before the erase, since item refers to the entry being erased.
  const DownloadItem paused = item;
  mPendingDownloads.erase(found);
  // emplace does not overwrite, so an older entry for the same track has to go first or the new
  // state would be lost.
  mPausedDownloads.erase(paused.mTrackUri);
  mPausedDownloads.emplace(paused.mTrackUri, paused);
  mPausedOrder.push_back(paused);
}

// Handles an id with no running transfer, in this order: already paused, still queued, already
// stored, or an owned track that is gone. Only an id that fits none of these is reported with
// kContentNotFound.
void DownloadCoordinatorEngine::pauseQueuedDownload(const std::string& downloadId,
                                                    bool userStop) {
  const URI uri(downloadId);
  if (mPausedDownloads.count(uri) != 0) {
    ENGINE_LOG(warning) << "Trying to pause a download :" << downloadId
                        << " which has already been paused.";
    return;
  }
  if (mRequestQueue.contains(downloadId)) {
    DownloadItem item = mRequestQueue.remove(downloadId);
    if (userStop) item.mPaused = true;
    if (!item.mTrackUri.toString().empty()) {
      mPausedOrder.push_back(item);
      mPausedDownloads.emplace(item.mTrackUri, item);
      reportPaused(downloadId, Error::kNoError);
    }
    return;
  }
  bool stored = false;
  // An id that cannot be made into a TrackURI throws. It then counts as not stored, and the checks
  // below go on.
  try {
    stored = DownloadStorage::findTrack(TrackURI(downloadId), PlayerAudioQuality::Unknown);
  } catch (const std::exception&) {
  }
  if (stored) {
    ENGINE_LOG(info) << "The zeln you want to pause " << downloadId << " has finished.";
    return;
  }
  // A temporary item, built only to ask what kind of track the id names.
  if (DownloadItem(downloadId, 0, 0, mStorageConfig).isOwnedTrack()) {
    ENGINE_LOG(info) << "Trying to pause progressive download when the download is gone.";
    return;
  }
  ENGINE_LOG(error) << "No pending download for zeln id: " << downloadId;
  reportPaused(downloadId, Error::kContentNotFound);
}

void DownloadCoordinatorEngine::resumeDownload(const std::string& downloadId) {
  auto held = mLock.scopedUnlock();
  // When the Wi-Fi rule forbids the resumption, the host is told of the stall and the download
  // stays in the paused list, unchanged.
  if (isDownloadOnWifiOnly() && !isOnWifi()) {
    notifyStalled(true, Error::kWiFiRequired);
    return;
  }
  resumeDownloadItem(downloadId);
}

void DownloadCoordinatorEngine::resumeAllDownloads() {
  auto held = mLock.scopedUnlock();
  ENGINE_LOG(trace) << "Resuming all downloads paused by network";
  // A copy: each resumption changes the list.
  const std::vector<DownloadItem> paused = mPausedOrder;
  // Goes through the list in the order of pausing, so the earliest pauses get the free slots and
  // the rest go to the request queue.
  for (const DownloadItem& item : paused) {
    if (item.mPaused) continue;
    const std::string id = item.mTrackUri.toString();
    ENGINE_LOG(info) << "Resuming download " << id;
    resumeDownload(id);
  }
  auto self = shared_from_this();
  // Fills the slots that are still free, which matters when nothing was paused but downloads are
  // waiting in the queue.
  Dispatcher::post(Dispatcher::kIOThread, [self] { self->startNextDownload(); });
}

void DownloadCoordinatorEngine::resumeUserInitiatedDownloads() {
  ENGINE_LOG(trace) << "Resuming all user initiated downloads paused by network";
  const std::vector<DownloadItem> paused = mPausedOrder;
  for (const DownloadItem& item : paused) {
    // Downloads with another reason stay in the paused list, where resumeAllDownloads can find
    // them later.
    if (item.mPaused || item.mReason != kUserInitiatedReason) continue;
    const std::string id = item.mTrackUri.toString();
    ENGINE_LOG(info) << "Resuming download " << id;
    resumeDownload(id);
  }
  startNextDownload();
}

// A paused download goes back into a slot if it has a request and one is free; otherwise it joins
// the queue. An id that is not paused is reported as resumed and requested anew.
void DownloadCoordinatorEngine::resumeDownloadItem(const std::string& downloadId) {
  const URI uri(downloadId);
  const auto found = mPausedDownloads.find(uri);
  if (found == mPausedDownloads.end()) {
    ENGINE_LOG(warning) << "No pause download for id: " << downloadId
                        << ". Will call downloadResumed and then restart the download from here";
    const auto running = mPendingDownloads.find(uri);
    if (running != mPendingDownloads.end()) {
      // Its transfer would otherwise go on beside the new one.
      Http::Client::cancel(running->second.mRequest);
      mPendingDownloads.erase(running);
    }
    reportResumed(downloadId, Error::kNoError);
    downloadTracks({DownloadRequest{downloadId, 0, DownloadReason::UserInitiated}});
    return;
  }
  // A copy, because eraseFromPaused removes the entry while the item is still needed.
  DownloadItem item = found->second;
  item.mPaused = false;
  bool startNext = false;
  // With a limit of 3 and 3 downloads pending, 3 < 3 is false and the item is queued. The casts
  // make the comparison unsigned: a limit of -1 would become 4294967295, in effect no limit.
  if (item.hasRequest() &&
      static_cast<uint64_t>(mPendingDownloads.size()) <
          static_cast<uint64_t>(static_cast<uint32_t>(maxConcurrentDownloads()))) {
    ENGINE_LOG(info) << "Resuming download for id : " << downloadId << ".";
    // The entry is put into the pending map before the transfer starts, because the completion
    // handlers look it up there. The erase comes first as emplace would keep an old entry.
    mPendingDownloads.erase(uri);
    mPendingDownloads.emplace(uri, item);
    eraseFromPaused(downloadId);
    if (item.isOwnedTrack()) {
      resumePartialDownload(item, true);
    } else if (item.isCatalogueTrack()) {
      // "aac" as "zeln": otherwise the entry would hold a slot with no transfer.
      restartDownload(item, true);
    }
    return;
  }
  mRequestQueue.push(item);
  reportResumed(downloadId, Error::kNoError);
  // With other downloads pending, the end of one of them starts the next from the queue. With
  // none, nothing would do so, hence the task posted below.
  startNext = mPendingDownloads.empty();
  eraseFromPaused(downloadId);
  if (startNext) {
    auto self = shared_from_this();
    Dispatcher::post(Dispatcher::kIOThread, [self] { self->startNextDownload(); });
  }
}

// Removes the download from both paused containers, which have to agree. Every match in the
// ordered list goes, so a track listed twice leaves nothing behind.
void DownloadCoordinatorEngine::eraseFromPaused(const std::string& downloadId) {
  mPausedOrder.erase(std::remove_if(mPausedOrder.begin(), mPausedOrder.end(),
                                    [&](const DownloadItem& each) {
                                      return each.mTrackUri.toString() == downloadId;
                                    }),
                     mPausedOrder.end());
  mPausedDownloads.erase(URI(downloadId));
}

void DownloadCoordinatorEngine::onNetworkStatusChanged() {
  auto held = mLock.scopedUnlock();
  // Everything is paused first, whatever the change was, and then only what the new network
  // permits is resumed. Downloads the host paused keep their mark and stay paused.
  pauseAllDownloads();
  if (!NetworkStatus::isConnected()) {
    ENGINE_LOG(info) << "Pausing all downloads - NetworkReachability false ";
    return;
  }
  const std::string source = NetworkStatus::getNetworkSource();
  // Under the Wi-Fi rule only "WIFI" resumes anything. Any source other than the two tested here
  // leaves the downloads paused without a notice.
  if (mDownloadOnWifiOnly) {
    if (source == "OTA") {
      notifyStalled(true, Error::kWiFiRequired);
    } else if (source == "WIFI") {
      notifyStalled(false, Error::kWiFiRequired);
      resumeAllDownloads();
    }
    return;
  }
  if (source == "OTA") {
    ENGINE_LOG(info)
        << "on OTA, resuming all user-initiated downloads, pausing all quickplay downloads";
    // On "OTA" without the Wi-Fi rule, the remaining downloads wait in the paused list until a
    // change to another source resumes them all.
    resumeUserInitiatedDownloads();
  } else {
    ENGINE_LOG(info) << "Resuming all downloads, now on WIFI";
    resumeAllDownloads();
  }
}

void DownloadCoordinatorEngine::setDownloadOnWifiOnly(bool wifiOnly) {
  auto held = mLock.scopedUnlock();
  ENGINE_LOG(info) << "Updating Download Only on WiFi setting to: "
                   << (wifiOnly ? "true" : "false");
  const bool before = mDownloadOnWifiOnly;
  // Stored before the resumption below, since each resumeDownload checks the rule again.
  mDownloadOnWifiOnly = wifiOnly;
  // Both branches need a real change of the setting, so setting the same value twice neither
  // stalls nor resumes anything.
  if (wifiOnly && !before && NetworkStatus::getNetworkSource() == "OTA") {
    notifyStalled(true, Error::kWiFiRequired);
    pauseAllDownloads();
  } else if (!wifiOnly && before && NetworkStatus::isConnected()) {
    notifyStalled(false, Error::kWiFiRequired);
    resumeAllDownloads();
  }
}

// ---------------------------------------------------------------------------
// Cancelling

void DownloadCoordinatorEngine::cancelDownloads(const std::vector<std::string>& downloadIds) {
  auto held = mLock.scopedUnlock();
  for (const std::string& id : downloadIds) {
    // The host learns of each download that ends here, once: the transfer's
    // own end, cancelled, announces nothing.
    if (cancelDownload(id)) reportCompleted(id, Error(Error::kNetworkRequestCancelled));
  }
  // Posted once, after the whole list: starting a queued download between two cancellations could
  // launch one that is about to be cancelled.
  if (!mRequestQueue.empty()) {
    auto self = shared_from_this();
    Dispatcher::post(Dispatcher::kIOThread, [self] { self->startNextDownload(); });
  }
}

// Returns true if a running, paused or queued download was ended by this call, which is what makes
// cancelDownloads report it. A repeated cancellation returns false, so the host does not hear of
// it again.
bool DownloadCoordinatorEngine::cancelDownload(const std::string& downloadId) {
  const URI uri(downloadId);
  const auto running = mPendingDownloads.find(uri);
  if (running != mPendingDownloads.end()) {
    DownloadItem item = running->second;
    Http::Client::cancel(item.mRequest);
    if (!item.mInitiationPending) {
      sendTerminationMetrics(item, Error(Error::kNoError), "CANCEL");
    }
    removePartialDownload(downloadId, item);
    mCancellingDownloads.erase(uri);
    // Kept here so that onFileDownloadComplete, when the cancelled transfer ends, can still find
    // the item and remove the file it left.
    mCancellingDownloads.emplace(uri, item);
    forgetStartAttempts(item);
    mPendingDownloads.erase(uri);
    return true;
  }
  const auto paused = mPausedDownloads.find(uri);
  if (paused != mPausedDownloads.end()) {
    const DownloadItem item = paused->second;
    Http::Client::cancel(item.mRequest);
    removePartialDownload(downloadId, item);
    mCancellingDownloads.erase(uri);
    mCancellingDownloads.emplace(uri, item);
    forgetStartAttempts(item);
    eraseFromPaused(downloadId);
    return true;
  }
  // Asked before the removal, since afterwards the queue could no longer tell whether the download
  // had been in it.
  const bool queued = mRequestQueue.contains(downloadId);
  mRequestQueue.remove(downloadId);
  if (mCancellingDownloads.count(uri) != 0) {
    ENGINE_LOG(info) << "Cancellation of download ID " << downloadId
                     << " already pending. Ignoring duplicate request.";
  } else {
    ENGINE_LOG(warning) << "No pending download for: " << downloadId;
  }
  return queued;
}

}  // namespace plenkor
