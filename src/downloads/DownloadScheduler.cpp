// The download coordinator's request queue and admission: requests join the
// queue, and each one taken off it while a slot is free is checked and sent
// down the road of its kind (file or DASH).
#include "downloads/DownloadScheduler.h"

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "downloads/DashDownloadRoad.h"
#include "downloads/DownloadConfiguration.h"
#include "downloads/DownloadLedger.h"
#include "downloads/DownloadLifetime.h"
#include "downloads/DownloadNotifier.h"
#include "downloads/DownloadPaths.h"
#include "downloads/DownloadPauses.h"
#include "downloads/DownloadQualitySelector.h"
#include "downloads/DownloadRemoval.h"
#include "downloads/ProgressiveDownloadRoad.h"
#include "network/NetworkStatus.h"
#include "storage/DownloadReasonCodes.h"
#include "storage/DownloadStorage.h"
#include "storage/Filesystem.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

constexpr int32_t kSaverQuality = 3;

}  // namespace

DownloadScheduler::DownloadScheduler(const DownloadContext& context, DownloadConfiguration& config,
                                     DownloadPauses& pauses, DownloadRemoval& removal,
                                     DashDownloadRoad& dash, ProgressiveDownloadRoad& progressive)
    : mContext(context),
      mConfig(config),
      mPauses(pauses),
      mRemoval(removal),
      mDash(dash),
      mProgressive(progressive) {}

void DownloadScheduler::downloadTracks(const std::vector<DownloadRequest>& requests) {
  mContext.ledger.assertOnSequence();
  downloadTracksOnSequence(mContext.ledger.sequence(), requests);
}

void DownloadScheduler::downloadTracksOnSequence(const DownloadLedger::Sequence& sequence,
                                                 const std::vector<DownloadRequest>& requests) {
  mContext.ledger.assertOnSequence(sequence);
  for (const DownloadRequest& request : requests) {
    DownloadItem item(request.trackUri, request.priority, static_cast<int32_t>(request.reason),
                      mConfig.currentOnSequence(sequence));
    if (mPauses.isDeviceNotAuthorized(sequence)) {
      mContext.notifier.stalled(true, Error::kDeviceNotAuthorized);
      mPauses.pauseAllDownloadsOnSequence(sequence);
    } else if (mRemoval.isValid()) {
      mContext.ledger.queue().push(item);
    } else {
      ENGINE_LOG(warning)
          << "Invalid DownloadCoordinatorEngine, cannot download tracks after removeAllDownloads "
             "has been started. Get a new DownloadCoordinatorEngine after deletions are completed "
             "and try again.";
      mContext.notifier.completed(request.trackUri, Error::kRemovalInProgress);
    }
  }
  const bool wifiOnly = mPauses.isDownloadOnWifiOnlyOnSequence(sequence);
  ENGINE_LOG(info) << "Download request settings. downloadOnWifiOnly: " << (wifiOnly ? 1 : 0)
                   << " network source: " << NetworkStatus::getNetworkSource()
                   << " network type: " << NetworkStatus::getNetworkType();
  if (wifiOnly && !DownloadPauses::isOnWifi()) {
    mContext.notifier.stalled(true, Error::kWiFiRequired);
  } else if (NetworkStatus::isConnected()) {
    startNextDownloadOnSequence(sequence);
  } else {
    mPauses.pauseAllDownloadsOnSequence(sequence);
  }
}

bool DownloadScheduler::canStartDownload() const {
  // Unsigned on purpose: a negative limit sets no practical limit.
  const auto limit =
      static_cast<uint32_t>(maxConcurrentDownloadsOnSequence(mContext.ledger.sequence()));
  if (static_cast<uint64_t>(mContext.ledger.runningCount()) >= limit) return false;
  if (mContext.ledger.queue().empty()) return false;
  return mRemoval.isValid();
}

int32_t DownloadScheduler::maxConcurrentDownloads() const {
  mContext.ledger.assertOnSequence();
  return maxConcurrentDownloadsOnSequence(mContext.ledger.sequence());
}

int32_t DownloadScheduler::maxConcurrentDownloadsOnSequence(
    const DownloadLedger::Sequence& sequence) const {
  mContext.ledger.assertOnSequence(sequence);
  return mConfig.currentOnSequence(sequence).maxConcurrentDownloads;
}

void DownloadScheduler::startNextDownload() {
  mContext.ledger.assertOnSequence();
  startNextDownloadOnSequence(mContext.ledger.sequence());
}

void DownloadScheduler::startNextDownloadOnSequence(const DownloadLedger::Sequence& sequence) {
  mContext.ledger.assertOnSequence(sequence);
  // A start asked for while one runs (a start that fails at once ends its
  // download, which asks for the next) is a run of its own that goes before
  // the rest of the asking run, as a call at that point would.
  if (mStarting) {
    ++mStartsAsked;
    return;
  }
  // The runs under way, the innermost last: false until it has begun. A run
  // applies the held configuration, then starts requests until one stops it
  // or none may start, and the run it went before continues.
  std::vector<bool> runs{false};
  Starting starting(mStarting, mStartsAsked);
  while (!runs.empty()) {
    if (!runs.back()) {
      runs.back() = true;
      mConfig.applyPending(sequence);
    } else if (!canStartDownload() || !startQueuedDownload()) {
      runs.pop_back();
    }
    runs.insert(runs.end(), mStartsAsked, false);
    mStartsAsked = 0;
  }
}

bool DownloadScheduler::startQueuedDownload() {
  const size_t queued = mContext.ledger.queue().size();
  DownloadItem item = mContext.ledger.queue().pop();
  // The network turned mobile since the test: the first request waits.
  if (mContext.ledger.queue().size() == queued) return false;
  const DownloadStorageConfig& config = mConfig.currentOnSequence(mContext.ledger.sequence());
  const std::string id = item.mTrackUri.toString();
  item.mDownloadFolder = DownloadPaths::downloadFolderFor(item, config);
  item.mQualitySelector = DownloadQualitySelector::create(
      item.mReason == kQuickPlayReason ? kSaverQuality : config.downloadQuality);

  if (mConfig.storageInitFailed(mContext.ledger.sequence())) {
    ENGINE_LOG(error) << "Download could not begin for " << item.mTrackUri
                      << ". Download coordinator engine not initialized ";
    mContext.notifier.completed(id, Error::kEngineNotInitialized);
    return false;
  }
  if (isQuickplayAlreadyDownloaded(item)) {
    ENGINE_LOG(info) << "Quickplay track already downloaded as a user-initiated or quickplay "
                        "track. Do not download twice";
    mContext.notifier.completed(id, Error::kNoError);
    return true;
  }
  if (isAlreadyPending(item)) return true;
  // The id becomes a file name and a key prefix: refuse anything that
  // could name another place.
  if ((!item.isOwnedTrack() && !item.isCatalogueTrack()) ||
      !DownloadPaths::isSafeTrackId(item.getTrackId())) {
    ENGINE_LOG(error) << "Cannot download the specified track " << item.mTrackUri;
    mContext.notifier.completed(id, Error::kBadRequest);
    return false;
  }
  if (item.mReason == kUserInitiatedReason) {
    int32_t index = -1;
    if (adoptQuickplayCopy(item, index)) mRemoval.noteQuickplayRemoval(id);
    if (index >= 0) return false;
  }

  mContext.ledger.addRunning(item);
  if (mContext.ledger.wasStarted(item.mTrackUri)) {
    ENGINE_LOG(info) << "As there's a new start trying for item " << item.mTrackUri
                     << ", we'll do nothing here and continue.";
    return true;
  }

  const bool resumable = item.hasRequest() || item.mDownloadInfoReceived;
  const fs::path& folder =
      item.isOwnedTrack() ? config.ownedContentPath : config.primaryDownloadStoragePath;
  bool folderReady = DownloadPaths::downloadLocationExists(folder);
  // The owned-content folder is ours to make; the primary location is the host's.
  if (!folderReady && item.isOwnedTrack()) {
    Filesystem::createDirectories(folder);
    std::error_code error;
    folderReady = fs::is_directory(folder, error);
  }
  // A catalogue track is stored in the primary location's store: without
  // one (its volume had no room to make it, or it would not open) nothing
  // of it could be kept, and the download is refused before it asks
  // anyone, with the one record that names the volume.
  // (Storage that is not running at all refuses the first write instead.)
  Error storeError = Error::kNoError;
  if (folderReady && !item.isOwnedTrack()) {
    const Error primary = DownloadStorage::primaryStoreError();
    if (primary == Error::kStorageFull || primary == Error::kFileOpenFailed) storeError = primary;
  }
  if (storeError.isError()) {
    if (storeError == Error::kStorageFull) {
      ENGINE_LOG(error) << "Track failed download for " << item.mTrackUri << " with error "
                        << storeError << ": no room for its download store on the volume of "
                        << folder.string();
    } else {
      ENGINE_LOG(error) << "Track failed download for " << item.mTrackUri << " with error "
                        << storeError << ": the download store of " << folder.string()
                        << " could not be opened";
    }
  }
  if (!folderReady || storeError.isError()) {
    // Nothing will end this download: free its slot before telling the host.
    mContext.ledger.eraseRunningOnSequence(item.mTrackUri);
    mContext.ledger.forgetStarted(item.mTrackUri);
    mContext.notifier.completed(id, folderReady ? storeError : Error(Error::kFileOpenFailed));
    return false;
  }
  mContext.ledger.noteStarted(item.mTrackUri);
  // All the work that follows is the download's own, on every pool.
  const Dispatcher::OwnerScope owner(mContext.ledger.ownerOf(item.mTrackUri));
  if (item.isOwnedTrack()) {
    resumable
        ? mProgressive.resumePartialDownloadOnSequence(mContext.ledger.sequence(), item, false)
        : mProgressive.requestDownloadUrls(mContext.ledger.sequence(), item);
  } else {
    resumable ? mDash.restartDownloadOnSequence(mContext.ledger.sequence(), item, false)
              : mDash.chooseQualityOnSequence(mContext.ledger.sequence(), item);
  }
  return true;
}

bool DownloadScheduler::isAlreadyPending(const DownloadItem& item) const {
  if (!mContext.ledger.isRunning(item.mTrackUri)) return false;
  ENGINE_LOG(warning) << "Download for " << item.mTrackUri
                      << " is already pending. Ignoring duplicate download request.";
  return true;
}

bool DownloadScheduler::isQuickplayAlreadyDownloaded(const DownloadItem& item) {
  if (item.mReason != kQuickPlayReason) return false;
  return DownloadStorage::findTrack(TrackURI(item.mTrackUri.toString()),
                                    PlayerAudioQuality::Unknown);
}

int32_t DownloadScheduler::wantedQuality(const DownloadItem& item) {
  return item.mQuality != 0 ? item.mQuality : static_cast<int32_t>(PlayerAudioQuality::High);
}

bool DownloadScheduler::findQuickplayCopy(const DownloadItem& item, int32_t& index) {
  const std::vector<TrackQualityEntry> stored = DownloadStorage::getQuickplayTracks(0);
  const int32_t wanted = wantedQuality(item);
  const std::string id = item.mTrackUri.toString();
  const auto found = std::find_if(stored.begin(), stored.end(),
                                  [&](const TrackQualityEntry& entry) { return entry.uri == id; });
  if (found == stored.end()) return false;
  if (found->quality == wanted) index = static_cast<int32_t>(found - stored.begin());
  return true;
}

bool DownloadScheduler::adoptQuickplayCopy(const DownloadItem& item, int32_t& index) {
  if (!findQuickplayCopy(item, index)) return false;
  if (index == -1) return true;
  const std::string id = item.mTrackUri.toString();
  // The quality the copy was found at: a new request has none of its own
  // yet, and a completed entry at Unknown would hide the moved track.
  DownloadStorage::mergeSecondaryStore(
      item.getTrackId(), wantedQuality(item), [](const fs::path&, float) {},
      [weak = mContext.lifetime.weak(), this, id](const fs::path&, const Error& error) {
        if (auto alive = weak.lock()) onQuickplayMoveComplete(id, error);
      });
  return false;
}

void DownloadScheduler::onQuickplayMoveComplete(const std::string& trackUri, const Error& error) {
  mContext.notifier.progress(trackUri, 100.0f);
  mContext.notifier.completed(trackUri, error);
  // The move ended the run that found the copy: nothing else would start
  // the requests queued behind it.
  mContext.lifetime.postWhileAlive([this] { startNextDownload(); });
}

}  // namespace plenkor
