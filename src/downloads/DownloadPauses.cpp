// Pause, resume and cancel: the host's own stops, and the system stops and
// resumptions that follow the network, the Wi-Fi-only rule, background mode
// and device authorisation.
#include "downloads/DownloadPauses.h"

#include "core/AnyArgs.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "downloads/DashDownloadRoad.h"
#include "downloads/DownloadConfiguration.h"
#include "downloads/DownloadDataParser.h"
#include "downloads/DownloadLedger.h"
#include "downloads/DownloadLifetime.h"
#include "downloads/DownloadNotifier.h"
#include "downloads/DownloadOutcomes.h"
#include "downloads/DownloadProgressiveDataParser.h"
#include "downloads/DownloadRemoval.h"
#include "downloads/DownloadScheduler.h"
#include "downloads/ProgressiveDownloadRoad.h"
#include "network/Client.h"
#include "network/NetworkStatus.h"
#include "storage/DownloadReasonCodes.h"
#include "storage/DownloadStorage.h"

#include <exception>

namespace plenkor {

DownloadPauses::DownloadPauses(const DownloadContext& context, const DownloadConfiguration& config,
                               DownloadScheduler& scheduler, Roads roads,
                               DownloadOutcomes& outcomes, DownloadRemoval& removal)
    : mContext(context),
      mConfig(config),
      mScheduler(scheduler),
      mRoads(roads),
      mOutcomes(outcomes),
      mRemoval(removal) {}

DownloadPauses::~DownloadPauses() = default;

void DownloadPauses::watchNetwork() {
  // The weak lifetime is locked inside the dispatched step before `this` is used, so a change that
  // arrives after the lifetime has ended touches nothing.
  mNetworkSourceConnection = Broker::subscribe(
      EventNames::kNetworkStatusNetworkSourceChanged,
      [weak = mContext.lifetime.weak(), this](const AnyArgs&) {
        // Told on the sequence, where the step runs at once.
        OnSequence<DownloadSequence>::dispatch([weak, this](const DownloadTurn&)
                                                   PLENKOR_REQUIRES(DownloadSequence::current) {
                                                     if (auto alive = weak.lock())
                                                       onNetworkStatusChanged();
                                                   });
      },
      Dispatcher::kDownloadThread);
}

bool DownloadPauses::isOnWifi() { return NetworkStatus::getNetworkSource() == "WIFI"; }

// ---------------------------------------------------------------------------
// Stalls, pauses and resumptions

void DownloadPauses::setBackgroundMode(bool background) {
  // Callable from off the sequence, unlike the setters that require it: the switch is posted and
  // has not yet happened when this returns.
  mContext.lifetime.postKeepingAlive(
      [this, background](const DownloadTurn&)
          PLENKOR_REQUIRES(DownloadSequence::current) { onBackgroundModeChanged(background); });
}

void DownloadPauses::onBackgroundModeChanged(bool background) {
  ENGINE_LOG(info) << "Trying to switch to "
                   << (background ? "background mode" : "foreground mode");
  // A system stop for whatever runs, made whichever mode is entered. When the check below refuses
  // the resumption, the items stay in the paused list without the user mark, so a later network
  // change can take them up.
  pauseAllDownloadsOnSequence();
  if (!NetworkStatus::isConnected() || (mDownloadOnWifiOnly && !isOnWifi())) {
    ENGINE_LOG(warning)
        << "When switching between background/foreground, network condition doesn't allow "
           "resume all";
  } else {
    resumeAllDownloadsOnSequence();
  }
}

void DownloadPauses::onDeviceAuthorized() {
  // Only a preceding markDeviceNotAuthorized lets this go on, so a repeated authorisation neither
  // ends a stall twice nor resumes anything.
  if (!mDeviceNotAuthorized) return;
  mContext.notifier.stalled(false, Error::kDeviceNotAuthorized);
  mDeviceNotAuthorized = false;
  mContext.lifetime.postKeepingAlive([this](const DownloadTurn&) PLENKOR_REQUIRES(
                                         DownloadSequence::current) { resumeAllDownloads(); });
}

void DownloadPauses::markDeviceNotAuthorized() { mDeviceNotAuthorized = true; }

bool DownloadPauses::isDeviceNotAuthorized() const { return mDeviceNotAuthorized; }

void DownloadPauses::pauseDownload(const std::vector<std::string>& downloadIds) {
  pauseDownloads(downloadIds, true, true);
}

void DownloadPauses::pauseDownloads(const std::vector<std::string>& downloadIds, bool userStop,
                                    bool startNext) {
  // Every listed id is paused before the scheduler may start anything. With A running and B
  // queued, pausing both moves B out of the queue first; starting a download right after A would
  // let B take the freed slot.
  for (const std::string& id : downloadIds) pauseDownloadItemOnSequence(std::string(id), userStop);
  if (startNext) mScheduler.startNextDownloadOnSequence();
}

void DownloadPauses::pauseAllDownloads() { pauseAllDownloadsOnSequence(); }

void DownloadPauses::pauseAllDownloadsOnSequence() {
  // Listed first: each pause erases its entry.
  std::vector<std::string> ids;
  for (const auto& entry : mContext.ledger.runningItems()) ids.push_back(entry.first.toString());
  // The first false leaves the items unmarked, which is what lets resumeAllDownloadsOnSequence
  // pick them up. The second keeps queued downloads from filling the slots just freed while the
  // caller still decides whether transfers are allowed.
  pauseDownloads(ids, false, false);
}

void DownloadPauses::pauseDownloadItem(const std::string& downloadId, bool userStop) {
  pauseDownloadItemOnSequence(downloadId, userStop);
}

void DownloadPauses::pauseDownloadItemOnSequence(const std::string& downloadId, bool userStop) {
  const URI uri(downloadId);
  // The ledger hands out an optional item held locally here. The changes below reach the ledger
  // only through addPausedOnSequence at the end.
  std::optional<DownloadItem> running = mContext.ledger.running(uri);
  if (!running) {
    pauseQueuedDownload(downloadId, userStop);
    return;
  }
  // The entry as it is paused.
  DownloadItem& item = *running;
  // All data has arrived and the request is complete, so there is no transfer to stop. The entry
  // stays in the running list and no pause is announced.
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
  if (!item.mInitiationPending) {
    mOutcomes.sendTerminationMetrics(item, Error(Error::kNoError),
                                     userStop ? "UserStop" : "systemStop");
  }
  // Whole milliseconds since the transfer was initiated are added to those of earlier runs, so the
  // total survives any number of pauses. 2.5 s is 2500000000 ns and adds 2500; a remainder below
  // one millisecond is dropped.
  item.mActiveDurationMs += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                mContext.clock.monotonic() - item.mInitiatedTime)
                                .count() /
                            1000000;
  // The mark separates the two kinds of stop: both bulk resumptions skip an item that carries it,
  // and only resumeDownloadItem clears it.
  if (userStop) item.mPaused = true;
  mContext.notifier.paused(downloadId, Error::kNoError);
  mContext.ledger.forgetStarted(item.mTrackUri);
  const DownloadItem paused = item;
  // Erased from running before it is added to paused, so the id is not in both lists at once. The
  // slot it held counts as free from here on.
  mContext.ledger.eraseRunningOnSequence(uri);
  mContext.ledger.addPausedOnSequence(paused);
}

// Looks for the id in turn among the paused items, the queue and the stored tracks, and stops at
// the first match. Only an id found in none of them, and not of an owned track, is reported to the
// host as not found.
void DownloadPauses::pauseQueuedDownload(const std::string& downloadId, bool userStop) {
  const URI uri(downloadId);
  if (mContext.ledger.isPaused(uri)) {
    ENGINE_LOG(warning) << "Trying to pause a download :" << downloadId
                        << " which has already been paused.";
    return;
  }
  if (mContext.ledger.queue().contains(downloadId)) {
    DownloadItem item = mContext.ledger.queue().remove(downloadId);
    if (userStop) item.mPaused = true;
    // An item without a track URI leaves the queue but is neither kept as paused nor announced.
    if (!item.mTrackUri.toString().empty()) {
      mContext.ledger.addPausedOnSequence(item);
      mContext.notifier.paused(downloadId, Error::kNoError);
    }
    return;
  }
  // A lookup that throws counts as not stored: the id then goes on to the checks below instead of
  // ending the pause with an exception.
  bool stored = false;
  try {
    stored = DownloadStorage::findTrack(TrackURI(downloadId), PlayerAudioQuality::Unknown);
  } catch (const std::exception&) {
  }
  if (stored) {
    ENGINE_LOG(info) << "The zeln you want to pause " << downloadId << " has finished.";
    return;
  }
  // This item is built only to classify the id and never enters the ledger. An owned track that is
  // gone ends quietly, while another unknown id gets the error below.
  if (DownloadItem(downloadId, 0, 0, mConfig.currentOnSequence()).isOwnedTrack()) {
    ENGINE_LOG(info) << "Trying to pause progressive download when the download is gone.";
    return;
  }
  ENGINE_LOG(error) << "No pending download for zeln id: " << downloadId;
  mContext.notifier.paused(downloadId, Error::kContentNotFound);
}

void DownloadPauses::resumeDownload(const std::string& downloadId) {
  resumeDownloadOnSequence(downloadId);
}

void DownloadPauses::resumeDownloadOnSequence(const std::string& downloadId) {
  // A refused resumption changes nothing in the ledger: the item stays paused and can be tried
  // again on the next change. The notice is sent per call, so three items refused in one
  // resumeAllDownloads give three stall notices.
  if (isDownloadOnWifiOnlyOnSequence() && !isOnWifi()) {
    mContext.notifier.stalled(true, Error::kWiFiRequired);
    return;
  }
  resumeDownloadItem(downloadId);
}

void DownloadPauses::resumeAllDownloads() { resumeAllDownloadsOnSequence(); }

void DownloadPauses::resumeAllDownloadsOnSequence() {
  ENGINE_LOG(trace) << "Resuming all downloads paused by network";
  // A copy: each resumption changes the list.
  for (const DownloadItem& item : mContext.ledger.pausedInOrder()) {
    // Stopped by the user: it waits for a resume that names its id.
    if (item.mPaused) continue;
    const std::string id = item.mTrackUri.toString();
    ENGINE_LOG(info) << "Resuming download " << item.mTrackUri;
    resumeDownloadOnSequence(id);
  }
  // Posted, so the queue is looked at after the whole loop. By then each resumed item has either
  // taken a slot or joined the queue itself.
  mContext.lifetime.postKeepingAlive(
      [this](const DownloadTurn&)
          PLENKOR_REQUIRES(DownloadSequence::current) { mScheduler.startNextDownload(); });
}

void DownloadPauses::resumeUserInitiatedDownloads() {
  ENGINE_LOG(trace) << "Resuming all user initiated downloads paused by network";
  for (const DownloadItem& item : mContext.ledger.pausedInOrder()) {
    // Two kinds stay paused: items the user stopped, and items that were not requested by the
    // user. The latter remain unmarked, so a later resumeAllDownloads takes them up.
    if (item.mPaused || item.mReason != kUserInitiatedReason) continue;
    const std::string id = item.mTrackUri.toString();
    ENGINE_LOG(info) << "Resuming download " << item.mTrackUri;
    resumeDownloadOnSequence(id);
  }
  mScheduler.startNextDownloadOnSequence();
}

void DownloadPauses::resumeDownloadItem(const std::string& downloadId) {
  const URI uri(downloadId);
  const std::optional<DownloadItem> paused = mContext.ledger.paused(uri);
  // An id that is not paused is treated as a new request. If it is still running, its transfer is
  // cancelled and its entry erased first, so that the scheduler does not meet the id as already
  // running.
  if (!paused) {
    ENGINE_LOG(warning) << "No pause download for id: " << downloadId
                        << ". Will call downloadResumed and then restart the download from here";
    if (const std::optional<DownloadItem> running = mContext.ledger.running(uri)) {
      // Its transfer would otherwise go on beside the new one.
      Http::Client::cancel(running->mRequest);
      mContext.ledger.eraseRunningOnSequence(uri);
    }
    mContext.notifier.resumed(downloadId, Error::kNoError);
    mScheduler.downloadTracksOnSequence(
        {DownloadRequest{downloadId, 0, DownloadReason::UserInitiated}});
    return;
  }
  DownloadItem item = *paused;
  // Cleared on the copy, which is then stored either as running or in the queue. If the mark
  // stayed, the next system stop would leave the item paused for good, as the bulk resumptions
  // would skip it.
  item.mPaused = false;
  // An item returns straight to running only with a request to continue and a free slot. With a
  // limit of 2, one running download lets it in and two send it to the queue. The casts make the
  // comparison unsigned: a limit of -1 would become 4294967295, in effect no limit.
  if (item.hasRequest() && static_cast<uint64_t>(mContext.ledger.runningCount()) <
                               static_cast<uint64_t>(static_cast<uint32_t>(
                                   mScheduler.maxConcurrentDownloadsOnSequence()))) {
    ENGINE_LOG(info) << "Resuming download for id : " << downloadId << ".";
    // The running entry is in place before the road is called, so the slot is already counted
    // while the transfer restarts.
    mContext.ledger.replaceRunningOnSequence(item);
    mContext.ledger.erasePausedOnSequence(downloadId);
    const Dispatcher::OwnerScope owner(mContext.ledger.ownerOf(item.mTrackUri));
    if (item.isOwnedTrack()) {
      mRoads.progressive.resumePartialDownloadOnSequence(item, true);
    } else if (item.isCatalogueTrack()) {
      // "aac" as "zeln": otherwise the entry would hold a slot with no transfer.
      mRoads.dash.restartDownloadOnSequence(item, true);
    }
    return;
  }
  mContext.ledger.queue().push(item);
  mContext.notifier.resumed(downloadId, Error::kNoError);
  // With a limit of 2 and both slots taken, the item just waits in the queue. With nothing
  // running, as when an item without a request is resumed alone, a start is posted here.
  const bool startNext = mContext.ledger.runningCount() == 0;
  mContext.ledger.erasePausedOnSequence(downloadId);
  if (startNext)
    mContext.lifetime.postKeepingAlive(
        [this](const DownloadTurn&)
            PLENKOR_REQUIRES(DownloadSequence::current) { mScheduler.startNextDownload(); });
}

void DownloadPauses::onNetworkStatusChanged() {
  // Everything running is stopped whatever the new source is, and the branches below then choose
  // what may go on. Without a connection nothing is resumed, and the items wait as system stops
  // for the next change.
  pauseAllDownloadsOnSequence();
  if (!NetworkStatus::isConnected()) {
    ENGINE_LOG(info) << "Pausing all downloads - NetworkReachability false ";
    return;
  }
  const std::string source = NetworkStatus::getNetworkSource();
  // Under the rule, "OTA" opens the stall and "WIFI" ends it before resuming. Any other source
  // gives no notice and resumes nothing.
  if (mDownloadOnWifiOnly) {
    if (source == "OTA") {
      mContext.notifier.stalled(true, Error::kWiFiRequired);
    } else if (source == "WIFI") {
      mContext.notifier.stalled(false, Error::kWiFiRequired);
      resumeAllDownloadsOnSequence();
    }
    return;
  }
  // Without the rule, "OTA" takes up only what the user requested; every other source is treated
  // like Wi-Fi and takes up all system stops.
  if (source == "OTA") {
    ENGINE_LOG(info)
        << "on OTA, resuming all user-initiated downloads, pausing all quickplay downloads";
    resumeUserInitiatedDownloads();
  } else {
    ENGINE_LOG(info) << "Resuming all downloads, now on WIFI";
    resumeAllDownloadsOnSequence();
  }
}

void DownloadPauses::setDownloadOnWifiOnly(bool wifiOnly) {
  ENGINE_LOG(info) << "Updating Download Only on WiFi setting to: "
                   << (wifiOnly ? "true" : "false");
  const bool before = mDownloadOnWifiOnly;
  // Stored before the resumption below, because resumeDownloadOnSequence reads it for each item.
  // With the old value still in place, every item would be stalled again when off Wi-Fi.
  mDownloadOnWifiOnly = wifiOnly;
  mPublishedWifiOnly = wifiOnly;
  // Only a real change of the setting acts: repeating the same value sends no notice and moves no
  // download. Switching the rule on while on Wi-Fi leaves the transfers running, since they are
  // allowed there.
  if (wifiOnly && !before && NetworkStatus::getNetworkSource() == "OTA") {
    mContext.notifier.stalled(true, Error::kWiFiRequired);
    pauseAllDownloadsOnSequence();
  } else if (!wifiOnly && before && NetworkStatus::isConnected()) {
    mContext.notifier.stalled(false, Error::kWiFiRequired);
    resumeAllDownloadsOnSequence();
  }
}

bool DownloadPauses::isDownloadOnWifiOnly() const { return mPublishedWifiOnly.load(); }

bool DownloadPauses::isDownloadOnWifiOnlyOnSequence() const { return mDownloadOnWifiOnly; }

// ---------------------------------------------------------------------------
// Cancelling

void DownloadPauses::cancelDownloads(const std::vector<std::string>& downloadIds) {
  for (const std::string& id : downloadIds) {
    // The host learns of each download that ends here, once: the transfer's
    // own end, cancelled, announces nothing.
    if (cancelDownloadOnSequence(id))
      mContext.notifier.completed(id, Error(Error::kNetworkRequestCancelled));
  }
  if (!mContext.ledger.queue().empty()) {
    mContext.lifetime.postKeepingAlive(
        [this](const DownloadTurn&)
            PLENKOR_REQUIRES(DownloadSequence::current) { mScheduler.startNextDownload(); });
  }
}

bool DownloadPauses::cancelDownloadOnSequence(const std::string& downloadId) {
  const URI uri(downloadId);
  // The item is copied out because its entry is erased below while removal and bookkeeping still
  // need it. It is listed as cancelling before it leaves the running list, so a second cancel of
  // the id is recognised as a duplicate.
  if (const std::optional<DownloadItem> running = mContext.ledger.running(uri)) {
    DownloadItem item = *running;
    Http::Client::cancel(item.mRequest);
    if (!item.mInitiationPending) {
      mOutcomes.sendTerminationMetrics(item, Error(Error::kNoError), "CANCEL");
    }
    mRemoval.removePartialDownload(downloadId, item);
    mContext.ledger.addCancelling(item);
    mContext.ledger.forgetStarted(item.mTrackUri);
    mContext.ledger.eraseRunningOnSequence(uri);
    return true;
  }
  // No termination metrics here: a running download that was paused had them sent by the pause,
  // and one paused from the queue had no transfer to report.
  if (const std::optional<DownloadItem> paused = mContext.ledger.paused(uri)) {
    const DownloadItem item = *paused;
    Http::Client::cancel(item.mRequest);
    mRemoval.removePartialDownload(downloadId, item);
    mContext.ledger.addCancelling(item);
    mContext.ledger.forgetStarted(item.mTrackUri);
    mContext.ledger.erasePausedOnSequence(downloadId);
    return true;
  }
  // Asked before the removal, which would make the answer false. The result tells cancelDownloads
  // whether to notify the host, so an id that is only pending cancellation gives false and is not
  // announced again.
  const bool queued = mContext.ledger.queue().contains(downloadId);
  mContext.ledger.queue().remove(downloadId);
  if (mContext.ledger.isCancelling(uri)) {
    ENGINE_LOG(info) << "Cancellation of download ID " << downloadId
                     << " already pending. Ignoring duplicate request.";
  } else {
    ENGINE_LOG(warning) << "No pending download for: " << downloadId;
  }
  return queued;
}

}  // namespace plenkor
