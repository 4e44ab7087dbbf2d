// The download coordinator's request queue and admission: requests join the
// queue, and each one taken off it while a slot is free is checked and sent
// down the road of its kind (file or DASH).
#include "downloads/DownloadCoordinatorEngine.h"

#include "core/Error.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "downloads/DownloadQualitySelector.h"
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

// Used for quickplay downloads in place of the configured quality.
constexpr int32_t kSaverQuality = 3;

}  // namespace

// Queues the whole batch first and then tries to start downloads once, so a slot is filled from
// the complete queue and not from the first request alone.
void DownloadCoordinatorEngine::downloadTracks(const std::vector<DownloadRequest>& requests) {
  auto held = mLock.scopedUnlock();
  for (const DownloadRequest& request : requests) {
    DownloadItem item(request.trackUri, request.priority, static_cast<int32_t>(request.reason),
                      mStorageConfig);
    if (mDeviceNotAuthorized) {
      notifyStalled(true, Error::kDeviceNotAuthorized);
      pauseAllDownloads();
    } else if (mValid) {
      mRequestQueue.push(item);
    } else {
      ENGINE_LOG(warning)
          << "Invalid DownloadCoordinatorEngine, cannot download tracks after removeAllDownloads "
             "has been started. Get a new DownloadCoordinatorEngine after deletions are completed "
             "and try again.";
      // A refused request is completed with an error at once, so the host does not wait for it.
      reportCompleted(request.trackUri, Error::kRemovalInProgress);
    }
  }
  ENGINE_LOG(info) << "Download request settings. downloadOnWifiOnly: "
                   << (mDownloadOnWifiOnly ? 1 : 0)
                   << " network source: " << NetworkStatus::getNetworkSource()
                   << " network type: " << NetworkStatus::getNetworkType();
  // Tested before the connection, so off Wi-Fi the host is told kWiFiRequired even if there is no
  // network at all. Requests already queued stay queued.
  if (mDownloadOnWifiOnly && !isOnWifi()) {
    notifyStalled(true, Error::kWiFiRequired);
  } else if (NetworkStatus::isConnected()) {
    startNextDownload();
  } else {
    pauseAllDownloads();
  }
}

// True while a slot is free, something is queued and the engine is valid. Paused downloads are
// kept in a map of their own and take no slot.
bool DownloadCoordinatorEngine::canStartDownload() {
  auto held = mLock.scopedUnlock();
  // Unsigned on purpose: a negative limit sets no practical limit.
  const auto limit = static_cast<uint32_t>(maxConcurrentDownloads());
  if (static_cast<uint64_t>(mPendingDownloads.size()) >= limit) return false;
  if (mRequestQueue.empty()) return false;
  return isValid();
}

int32_t DownloadCoordinatorEngine::maxConcurrentDownloads() {
  auto held = mLock.scopedUnlock();
  return mStorageConfig.maxConcurrentDownloads;
}

bool DownloadCoordinatorEngine::hasPendingDownloads() const { return !mPendingDownloads.empty(); }

// Takes requests off the queue until the slots are full. In the loop, `continue` means this
// request is settled and the next may be tried, while `return` ends the run and leaves the rest
// queued.
void DownloadCoordinatorEngine::startNextDownload() {
  auto held = mLock.scopedUnlock();
  // Done before the loop, whose steps read folders and quality from mStorageConfig.
  applyPendingConfig();
  while (canStartDownload()) {
    // A pop that hands out a request shortens the queue by one, say from 4 to 3. If it still holds
    // 4, the popped item must not be used.
    const size_t queued = mRequestQueue.size();
    DownloadItem item = mRequestQueue.pop();
    // The network turned mobile since the test: the first request waits.
    if (mRequestQueue.size() == queued) return;
    const std::string id = item.mTrackUri.toString();
    // Filled in before the item is copied into mPendingDownloads, because the later steps read the
    // folder from the stored copy.
    item.mDownloadFolder = downloadFolderFor(item, mStorageConfig);
    item.mQualitySelector = DownloadQualitySelector::create(
        item.mReason == kQuickPlayReason ? kSaverQuality : mStorageConfig.downloadQuality);

    if (mStorageInitFailed) {
      ENGINE_LOG(error) << "Download could not begin for " << id
                        << ". Download coordinator engine not initialized ";
      reportCompleted(id, Error::kEngineNotInitialized);
      return;
    }
    if (isQuickplayAlreadyDownloaded(item)) {
      ENGINE_LOG(info) << "Quickplay track already downloaded as a user-initiated or quickplay "
                          "track. Do not download twice";
      reportCompleted(id, Error::kNoError);
      continue;
    }
    // Must come before the emplace below, which would silently keep the old entry. The duplicate
    // gets no completion of its own.
    if (isAlreadyPending(item)) continue;
    // The id becomes a file name and a key prefix: refuse anything that
    // could name another place.
    if ((!item.isOwnedTrack() && !item.isCatalogueTrack()) || !isSafeTrackId(item.getTrackId())) {
      ENGINE_LOG(error) << "Cannot download the specified track " << id;
      reportCompleted(id, Error::kBadRequest);
      return;
    }
    if (item.mReason == kUserInitiatedReason) {
      // Stays -1 unless a quickplay copy at the wanted quality is found.
      int32_t index = -1;
      // True means a quickplay copy exists at another quality. The track is then downloaded anew,
      // and the mark lets removeReplacedCopy delete the quickplay copy afterwards.
      if (adoptQuickplayCopy(item, index)) mQuickplayRemovals.insert(id);
      // The stored copy is being moved, so there is nothing to download. onQuickplayMoveComplete
      // reports the result and starts the next run.
      if (index >= 0) return;
    }

    // From here the download takes a slot, and each way out must either leave something that will
    // end it or erase the entry.
    mPendingDownloads.emplace(item.mTrackUri, item);
    if (mStartedDownloads.count(item.mTrackUri) != 0) {
      ENGINE_LOG(info) << "As there's a new start trying for item " << id
                       << ", we'll do nothing here and continue.";
      continue;
    }

    // An item that got as far as a URL or a request continues from there; otherwise it starts with
    // the library call or the choice of quality.
    const bool resumable = item.hasRequest() || item.mDownloadInfoReceived;
    const fs::path& folder = item.isOwnedTrack() ? mStorageConfig.ownedContentPath
                                                 : mStorageConfig.primaryDownloadStoragePath;
    bool folderReady = downloadLocationExists(folder);
    // The owned-content folder is ours to make; the primary location is the host's.
    if (!folderReady && item.isOwnedTrack()) {
      Filesystem::createDirectories(folder);
      std::error_code error;
      // The folder is tested again instead of relying on the creation call. An error in the test
      // counts as not ready.
      folderReady = fs::is_directory(folder, error);
    }
    if (!folderReady) {
      // Nothing will end this download: free its slot before telling the host.
      mPendingDownloads.erase(item.mTrackUri);
      forgetStartAttempts(item);
      reportCompleted(id, Error::kFileOpenFailed);
      return;
    }
    // Marked before the first call goes out, so a repeated run that meets this track meanwhile
    // does not start it twice.
    mStartedDownloads.insert(item.mTrackUri);
    if (item.isOwnedTrack()) {
      // The false says that the host asked for no resume, so no resumed report is sent.
      resumable ? resumePartialDownload(item, false) : requestDownloadUrls(item);
    } else {
      resumable ? restartDownload(item, false) : chooseQuality(item);
    }
  }
}

// Lets the track be started again. Called once a transfer has its file open, and when a start is
// given up for want of a folder.
void DownloadCoordinatorEngine::forgetStartAttempts(const DownloadItem& item) {
  mStartedDownloads.erase(item.mTrackUri);
}

bool DownloadCoordinatorEngine::isAlreadyPending(const DownloadItem& item) {
  if (mPendingDownloads.count(item.mTrackUri) == 0) return false;
  ENGINE_LOG(warning) << "Download for " << item.mTrackUri.toString()
                      << " is already pending. Ignoring duplicate download request.";
  return true;
}

// Applies to quickplay requests only. A user-initiated request gets false here and is compared
// with the quickplay copies in adoptQuickplayCopy.
bool DownloadCoordinatorEngine::isQuickplayAlreadyDownloaded(const DownloadItem& item) {
  if (item.mReason != kQuickPlayReason) return false;
  return DownloadStorage::findTrack(TrackURI(item.mTrackUri.toString()),
                                    PlayerAudioQuality::Unknown);
}

// Quality 0 means none has been chosen yet, and High stands in for it.
int32_t DownloadCoordinatorEngine::wantedQuality(const DownloadItem& item) {
  return item.mQuality != 0 ? item.mQuality : static_cast<int32_t>(PlayerAudioQuality::High);
}

// Gives two answers: the return value says whether a quickplay copy exists, and `index` whether it
// has the wanted quality. If the track is second in the list, a matching quality gives true and 1,
// another quality gives true and leaves `index` alone. The caller must therefore pass -1 in.
bool DownloadCoordinatorEngine::findQuickplayCopy(const DownloadItem& item, int32_t& index) {
  const std::vector<TrackQualityEntry> stored = DownloadStorage::getQuickplayTracks(0);
  const int32_t wanted = wantedQuality(item);
  const std::string id = item.mTrackUri.toString();
  const auto found = std::find_if(stored.begin(), stored.end(),
                                  [&](const TrackQualityEntry& entry) { return entry.uri == id; });
  if (found == stored.end()) return false;
  if (found->quality == wanted) index = static_cast<int32_t>(found - stored.begin());
  return true;
}

// Starts moving a matching quickplay copy into the main store. The result true means a copy at
// another quality, to be replaced. False means either no copy, with `index` still -1, or a move
// under way, with `index` at 0 or more.
bool DownloadCoordinatorEngine::adoptQuickplayCopy(const DownloadItem& item, int32_t& index) {
  if (!findQuickplayCopy(item, index)) return false;
  if (index == -1) return true;
  // The callbacks hold the engine weakly, so a long move does not keep it alive.
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  const std::string id = item.mTrackUri.toString();
  // The quality the copy was found at: a new request has none of its own
  // yet, and a completed entry at Unknown would hide the moved track.
  DownloadStorage::mergeSecondaryStore(
      item.getTrackId(), wantedQuality(item),
      [weak](const fs::path& location, float progress) {
        if (auto engine = weak.lock()) engine->onQuickplayMoveProgress(location, progress);
      },
      [weak, id](const fs::path& location, const Error& error) {
        if (auto engine = weak.lock()) engine->onQuickplayMoveComplete(id, location, error);
      });
  return false;
}

void DownloadCoordinatorEngine::onQuickplayMoveProgress(const fs::path&, float) {}

void DownloadCoordinatorEngine::onQuickplayMoveComplete(const std::string& trackUri,
                                                        const fs::path&, const Error& error) {
  // Progress during the move is not passed on, so this is the only progress the host sees for it.
  // The result, error or not, follows through reportCompleted.
  notifyListener("downloadProgressUpdated", [trackUri](DownloadCoordinatorListener& listener) {
    listener.downloadProgressUpdated(trackUri, 100.0f);
  });
  reportCompleted(trackUri, error);
  // The move ended the run that found the copy: nothing else would start
  // the requests queued behind it.
  postWeakly([](DownloadCoordinatorEngine& engine) { engine.startNextDownload(); });
}

fs::path DownloadCoordinatorEngine::downloadFolderFor(const DownloadItem& item,
                                                      const DownloadStorageConfig& config) {
  // Catalogue tracks are split by reason, while owned tracks share one folder. Any other kind gets
  // an empty path, which startNextDownload computes before it refuses such an item.
  if (item.isCatalogueTrack()) {
    return item.mReason == kQuickPlayReason ? config.quickplayStoragePath
                                            : config.primaryDownloadStoragePath;
  }
  if (item.isOwnedTrack()) return config.ownedContentPath;
  return {};
}

bool DownloadCoordinatorEngine::isSafeTrackId(const std::string& trackId) {
  // Refuses "..", "a/b" and an empty id, but lets "a..b" through, since dots matter only when they
  // are the whole name. The explicit length 3 keeps the NUL character in the set; without it the
  // string would end after the backslash.
  return !trackId.empty() && trackId != "." && trackId != ".." &&
         trackId.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Tests only that something exists at the path. An exception from the test is logged and counts as
// not there, so the caller has just one failure case to handle.
bool DownloadCoordinatorEngine::downloadLocationExists(const fs::path& path) {
  try {
    if (fs::exists(path)) return true;
    ENGINE_LOG(error) << "The specified download location: " << path.string()
                      << " does not exist. Please create it and download again.";
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Got exception when checking for a file: " << path.string()
                      << " Exception: " << e.what();
  }
  return false;
}

}  // namespace plenkor
