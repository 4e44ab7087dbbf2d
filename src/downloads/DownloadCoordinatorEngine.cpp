#include "downloads/DownloadCoordinatorEngine.h"

#include "core/AnyArgs.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/TrackURI.h"
#include "core/WeakPtrThunk.h"
#include "downloads/DownloadQualitySelector.h"
#include "downloads/ScopedTimer.h"
#include "drm/DRMSessionFactory.h"
#include "engine/PlaybackEngine.h"
#include "engine/PlayerAudioQualityNames.h"
#include "network/NetworkStatus.h"
#include "services/BackupExclusion.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/DownloadStorage.h"
#include "storage/Filesystem.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace plenkor {

namespace {

namespace fs = std::filesystem;

constexpr int32_t kQuickPlayReason = static_cast<int32_t>(DownloadReason::QuickPlay);
constexpr int32_t kUserInitiatedReason = static_cast<int32_t>(DownloadReason::UserInitiated);
constexpr int32_t kSaverQuality = 3;

}  // namespace

size_t UriTextHash::operator()(const URI& uri) const {
  return std::hash<std::string>()(uri.toString());
}

// ---------------------------------------------------------------------------
// Construction and start-up

std::shared_ptr<DownloadCoordinatorEngine> DownloadCoordinatorEngine::create(
    std::shared_ptr<DownloadCoordinatorListener> listener,
    const DownloadCoordinatorConfig& config, StorageOpener openStorage) {
  auto engine = std::make_shared<DownloadCoordinatorEngine>(std::move(listener), config);
  engine->startStorage(openStorage ? openStorage : StorageOpener(&DownloadStorage::initialize));
  return engine;
}

DownloadCoordinatorEngine::DownloadCoordinatorEngine(
    std::shared_ptr<DownloadCoordinatorListener> listener, const DownloadCoordinatorConfig& config)
    : mListener(std::move(listener)), mStorageConfig(config) {
  auto held = mLock.scopedUnlock();
  if (!excludeDownloadDirectoriesFromBackup(mStorageConfig)) {
    throw std::runtime_error("Failed to exclude download directories from backup");
  }
}

DownloadCoordinatorEngine::~DownloadCoordinatorEngine() = default;

void DownloadCoordinatorEngine::startStorage(const StorageOpener& openStorage) {
  auto held = mLock.scopedUnlock();
  // Holds the engine weakly: a host that drops the coordinator before the
  // main pool runs init must not leave init a dangling engine.
  const Task ready =
      Dispatcher::bind(Dispatcher::kMainThread,
                       makeWeakPtrThunk(shared_from_this(), &DownloadCoordinatorEngine::init));
  try {
    openStorage(mStorageConfig, [ready] { ready(); });
  } catch (const std::runtime_error& e) {
    ENGINE_LOG(error) << "Error found when initializing the downloadStorage databases: "
                      << e.what();
    mStorageInitFailed = true;
  }
}

void DownloadCoordinatorEngine::init() {
  auto held = mLock.scopedUnlock();
  ENGINE_LOG(info) << "The download engine has been initialized with:";
  logConfig();

  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  mNetworkSourceConnection = Broker::subscribe(
      EventNames::kNetworkStatusNetworkSourceChanged,
      [weak](const AnyArgs&) {
        if (auto engine = weak.lock()) engine->onNetworkStatusChanged();
      },
      Dispatcher::kIOThread);

  checkPersistentLicense();

  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [self] { self->logTrackCountsByQuality(); });
  Dispatcher::post(Dispatcher::kIOThread, [self] { self->startEligibilityFetcher(); });
  DownloadCoordinatorConfigSetEvent::publish(mStorageConfig.minimumFreeSpaceMB);
}

void DownloadCoordinatorEngine::logConfig() const {
  ENGINE_LOG(info) << "PrimaryDownloadStoragePathCatalog: "
                   << mStorageConfig.primaryDownloadStoragePath.string();
  ENGINE_LOG(info) << "MaximumStorageSize in MB: " << mStorageConfig.maximumStorageSizeMB;
  ENGINE_LOG(info) << "MinimumFreeSpace in MB: " << mStorageConfig.minimumFreeSpaceMB;
  for (const fs::path& path : mStorageConfig.additionalDownloadStoragePaths) {
    ENGINE_LOG(info) << "AdditionalDownloadStoragePathsCatalog: " << path.string();
  }
}

void DownloadCoordinatorEngine::logTrackCountsByQuality() {
  uint32_t low = 0, medium = 0, high = 0, hd = 0, uhd = 0;
  for (int32_t value = static_cast<int32_t>(PlayerAudioQuality::Low);
       value <= static_cast<int32_t>(PlayerAudioQuality::UHD192); ++value) {
    const auto quality = static_cast<PlayerAudioQuality>(value);
    const auto count = static_cast<uint32_t>(std::max(0, DownloadStorage::getTrackCount(quality)));
    if (quality == PlayerAudioQuality::Low) {
      low += count;
    } else if (quality == PlayerAudioQuality::Medium) {
      medium += count;
    } else if (quality == PlayerAudioQuality::High) {
      high += count;
    } else if (quality < PlayerAudioQuality::UHD44) {
      hd += count;
    } else {
      uhd += count;
    }
  }
  ENGINE_LOG(debug) << "Number of track count for low: " << low << "\n"
                    << "medium: " << medium << "\n"
                    << "high: " << high << "\n"
                    << "hd: " << hd << "\n"
                    << "uhd: " << uhd;
  mMetricsHandler.sendDownloadInfo(low, medium, high, hd, uhd);
}

bool DownloadCoordinatorEngine::excludeDownloadDirectoriesFromBackup(
    const DownloadStorageConfig& config) {
  bool excluded = excludeFromBackup(config.ownedContentPath);
  if (excluded) excluded = excludeFromBackup(config.primaryDownloadStoragePath);
  if (!config.quickplayStoragePath.empty()) {
    excluded = excludeFromBackup(config.quickplayStoragePath) && excluded;
  }
  for (const fs::path& path : config.additionalDownloadStoragePaths) {
    excluded = excludeFromBackup(path) && excluded;
  }
  return excluded;
}

// ---------------------------------------------------------------------------
// Requests and admission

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
      reportCompleted(request.trackUri, Error::kRemovalInProgress);
    }
  }
  ENGINE_LOG(info) << "Download request settings. downloadOnWifiOnly: "
                   << (mDownloadOnWifiOnly ? 1 : 0)
                   << " network source: " << NetworkStatus::getNetworkSource()
                   << " network type: " << NetworkStatus::getNetworkType();
  if (mDownloadOnWifiOnly && !isOnWifi()) {
    notifyStalled(true, Error::kWiFiRequired);
  } else if (NetworkStatus::isConnected()) {
    startNextDownload();
  } else {
    pauseAllDownloads();
  }
}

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

void DownloadCoordinatorEngine::startNextDownload() {
  auto held = mLock.scopedUnlock();
  applyPendingConfig();
  while (canStartDownload()) {
    const size_t queued = mRequestQueue.size();
    DownloadItem item = mRequestQueue.pop();
    // The network turned mobile since the test: the first request waits.
    if (mRequestQueue.size() == queued) return;
    const std::string id = item.mTrackUri.toString();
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
    if (isAlreadyPending(item)) continue;
    // The id becomes a file name and a key prefix: refuse anything that
    // could name another place.
    if ((!item.isOwnedTrack() && !item.isCatalogueTrack()) || !isSafeTrackId(item.getTrackId())) {
      ENGINE_LOG(error) << "Cannot download the specified track " << id;
      reportCompleted(id, Error::kBadRequest);
      return;
    }
    if (item.mReason == kUserInitiatedReason) {
      int32_t index = -1;
      if (adoptQuickplayCopy(item, index)) mQuickplayRemovals.insert(id);
      if (index >= 0) return;
    }

    mPendingDownloads.emplace(item.mTrackUri, item);
    if (mStartedDownloads.count(item.mTrackUri) != 0) {
      ENGINE_LOG(info) << "As there's a new start trying for item " << id
                       << ", we'll do nothing here and continue.";
      continue;
    }

    const bool resumable = item.hasRequest() || item.mDownloadInfoReceived;
    const fs::path& folder = item.isOwnedTrack() ? mStorageConfig.ownedContentPath
                                                 : mStorageConfig.primaryDownloadStoragePath;
    bool folderReady = downloadLocationExists(folder);
    // The owned-content folder is ours to make; the primary location is the host's.
    if (!folderReady && item.isOwnedTrack()) {
      Filesystem::createDirectories(folder);
      std::error_code error;
      folderReady = fs::is_directory(folder, error);
    }
    if (!folderReady) {
      // Nothing will end this download: free its slot before telling the host.
      mPendingDownloads.erase(item.mTrackUri);
      forgetStartAttempts(item);
      reportCompleted(id, Error::kFileOpenFailed);
      return;
    }
    mStartedDownloads.insert(item.mTrackUri);
    if (item.isOwnedTrack()) {
      resumable ? resumePartialDownload(item, false) : requestDownloadUrls(item);
    } else {
      resumable ? restartDownload(item, false) : chooseQuality(item);
    }
  }
}

void DownloadCoordinatorEngine::forgetStartAttempts(const DownloadItem& item) {
  mStartedDownloads.erase(item.mTrackUri);
}

bool DownloadCoordinatorEngine::isAlreadyPending(const DownloadItem& item) {
  if (mPendingDownloads.count(item.mTrackUri) == 0) return false;
  ENGINE_LOG(warning) << "Download for " << item.mTrackUri.toString()
                      << " is already pending. Ignoring duplicate download request.";
  return true;
}

bool DownloadCoordinatorEngine::isQuickplayAlreadyDownloaded(const DownloadItem& item) {
  if (item.mReason != kQuickPlayReason) return false;
  return DownloadStorage::findTrack(TrackURI(item.mTrackUri.toString()),
                                    PlayerAudioQuality::Unknown);
}

bool DownloadCoordinatorEngine::findQuickplayCopy(const DownloadItem& item, int32_t& index) {
  const std::vector<TrackQualityEntry> stored = DownloadStorage::getQuickplayTracks(0);
  const int32_t wanted =
      item.mQuality != 0 ? item.mQuality : static_cast<int32_t>(PlayerAudioQuality::High);
  const std::string id = item.mTrackUri.toString();
  const auto found = std::find_if(stored.begin(), stored.end(),
                                  [&](const TrackQualityEntry& entry) { return entry.uri == id; });
  if (found == stored.end()) return false;
  if (found->quality == wanted) index = static_cast<int32_t>(found - stored.begin());
  return true;
}

bool DownloadCoordinatorEngine::adoptQuickplayCopy(const DownloadItem& item, int32_t& index) {
  if (!findQuickplayCopy(item, index)) return false;
  if (index == -1) return true;
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  const std::string id = item.mTrackUri.toString();
  DownloadStorage::mergeSecondaryStore(
      item.getTrackId(), item.mQuality,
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
  notifyListener("downloadProgressUpdated", [trackUri](DownloadCoordinatorListener& listener) {
    listener.downloadProgressUpdated(trackUri, 100.0f);
  });
  reportCompleted(trackUri, error);
}

fs::path DownloadCoordinatorEngine::downloadFolderFor(const DownloadItem& item,
                                                      const DownloadStorageConfig& config) {
  if (item.isCatalogueTrack()) {
    return item.mReason == kQuickPlayReason ? config.quickplayStoragePath
                                            : config.primaryDownloadStoragePath;
  }
  if (item.isOwnedTrack()) return config.ownedContentPath;
  return {};
}

bool DownloadCoordinatorEngine::isSafeTrackId(const std::string& trackId) {
  return !trackId.empty() && trackId != "." && trackId != ".." &&
         trackId.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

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

void DownloadCoordinatorEngine::setBackgroundMode(bool background) {
  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread,
                   [self, background] { self->onBackgroundModeChanged(background); });
}

void DownloadCoordinatorEngine::onBackgroundModeChanged(bool background) {
  auto held = mLock.scopedUnlock();
  ENGINE_LOG(info) << "Trying to switch to " << (background ? "background mode" : "foreground mode");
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
  if (!mDeviceNotAuthorized) return;
  notifyStalled(false, Error::kDeviceNotAuthorized);
  mDeviceNotAuthorized = false;
  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [self] { self->resumeAllDownloads(); });
}

// ---------------------------------------------------------------------------
// Queries

uint32_t DownloadCoordinatorEngine::averageDownloadRate() const {
  uint64_t bytes = 0;
  int64_t milliseconds = 0;
  for (const ThroughputSample& sample : mThroughputSamples) {
    bytes += sample.bytes;
    milliseconds += sample.durationMs;
  }
  // Samples without measurable time give no rate rather than a division by 0.
  if (milliseconds <= 0) return 0;
  const double rate = static_cast<double>(bytes) * 1000.0 / static_cast<double>(milliseconds);
  constexpr uint32_t kMaximum = std::numeric_limits<uint32_t>::max();
  return rate >= static_cast<double>(kMaximum) ? kMaximum : static_cast<uint32_t>(rate);
}

bool DownloadCoordinatorEngine::primaryPathDiffers(const DownloadStorageConfig& a,
                                                   const DownloadStorageConfig& b) {
  return a.primaryDownloadStoragePath.native() != b.primaryDownloadStoragePath.native();
}

bool DownloadCoordinatorEngine::storageLocationsDiffer(const DownloadStorageConfig& a,
                                                       const DownloadStorageConfig& b) {
  if (primaryPathDiffers(a, b)) return true;
  if (a.quickplayStoragePath.native() != b.quickplayStoragePath.native()) return true;
  const auto& first = a.additionalDownloadStoragePaths;
  const auto& second = b.additionalDownloadStoragePaths;
  if (first.size() != second.size()) return true;
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i].native() != second[i].native()) return true;
  }
  return false;
}

bool DownloadCoordinatorEngine::isOnWifi() const {
  return NetworkStatus::getNetworkSource() == "WIFI";
}

bool DownloadCoordinatorEngine::qualityMatchesSetting(PlayerAudioQuality stored,
                                                      int32_t downloadQuality) {
  switch (downloadQuality) {
    case 1:
      return stored >= PlayerAudioQuality::HD44;
    case 2:
      return stored == PlayerAudioQuality::High;
    case 3:
      return stored == PlayerAudioQuality::Low;
    default:
      return false;
  }
}

std::vector<TrackQualityEntry> DownloadCoordinatorEngine::getTracks(bool quickplay,
                                                                    int32_t offset) {
  return quickplay ? DownloadStorage::getQuickplayTracks(offset) : DownloadStorage::getTracks(offset);
}

std::optional<TrackQualityEntry> DownloadCoordinatorEngine::isAvailableOffline(
    const std::string& trackUri) {
  ScopedTimer timer("isAvailableOffline", "DownloadCoordinatorEngine::isAvailableOffline");
  try {
    const TrackURI uri(trackUri);
    if (!DownloadStorage::findTrack(uri, PlayerAudioQuality::Unknown)) return std::nullopt;
    return TrackQualityEntry(static_cast<int32_t>(DownloadStorage::getTrackQuality(uri)),
                             trackUri);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "isAvailableOffline failed for " << trackUri << ": " << e.what();
    return std::nullopt;
  }
}

bool DownloadCoordinatorEngine::queryOfflineLicenses() {
  return DRMSessionFactory::queryOfflineLicenses();
}

std::vector<StorageInfo> DownloadCoordinatorEngine::getStorageInfo() {
  return DownloadStorage::getStorageInfo();
}

std::vector<StorageInfo> DownloadCoordinatorEngine::getDownloadFolderInfo() {
  return DownloadStorage::getDownloadFolderInfo();
}

int64_t DownloadCoordinatorEngine::getQuickplaySize() {
  return static_cast<int64_t>(DownloadStorage::getQuickplaySize());
}

int64_t DownloadCoordinatorEngine::getSize() {
  return static_cast<int64_t>(DownloadStorage::getSize());
}

void DownloadCoordinatorEngine::perfTest(const std::string& location,
                                         const std::string& testName) {
  DownloadStorage::perfTest(location, testName);
}

bool DownloadCoordinatorEngine::isDownloadOnWifiOnly() {
  auto held = mLock.scopedUnlock();
  return mDownloadOnWifiOnly;
}

bool DownloadCoordinatorEngine::isValid() {
  auto held = mLock.scopedUnlock();
  return mValid;
}

void DownloadCoordinatorEngine::clearCache() {
  ENGINE_LOG(warning) << "DownloadCoordinatorEngine::clearCache is not implemented";
}

// ---------------------------------------------------------------------------
// Listener calls

void DownloadCoordinatorEngine::notifyListener(
    const char* method, std::function<void(DownloadCoordinatorListener&)> call) const {
  std::shared_ptr<DownloadCoordinatorListener> listener = mListener;
  if (!listener) return;
  const std::string description =
      std::string("Caught exception from client callback: DownloadCoordinatorListener::") + method;
  Dispatcher::post(Dispatcher::kApplicationCallbackThread,
                   [listener, call = std::move(call), description] {
                     PlaybackEngine::notifyClient([&] { call(*listener); }, description);
                   });
}

void DownloadCoordinatorEngine::reportCompleted(const std::string& downloadId,
                                                const Error& error) const {
  // Converted when the call runs, on the callback pool.
  notifyListener("downloadCompleted", [downloadId, error](DownloadCoordinatorListener& listener) {
    listener.downloadCompleted(downloadId, EngineError::fromError(error), downloadId);
  });
}

// ---------------------------------------------------------------------------
// Steps that the transfer, pause and resume, removal, merge, configuration,
// licence and eligibility work fill in. Until then each changes nothing but
// what is noted.

void DownloadCoordinatorEngine::applyPendingConfig() {}
void DownloadCoordinatorEngine::checkPersistentLicense() {}
void DownloadCoordinatorEngine::startEligibilityFetcher() {}
void DownloadCoordinatorEngine::onNetworkStatusChanged() {}
void DownloadCoordinatorEngine::notifyStalled(bool, const Error&) {}
void DownloadCoordinatorEngine::pauseAllDownloads() {}
void DownloadCoordinatorEngine::resumeAllDownloads() {}
void DownloadCoordinatorEngine::requestDownloadUrls(const DownloadItem&) {}
void DownloadCoordinatorEngine::resumePartialDownload(const DownloadItem&, bool) {}
void DownloadCoordinatorEngine::restartDownload(const DownloadItem&, bool) {}
void DownloadCoordinatorEngine::chooseQuality(const DownloadItem&) {}
void DownloadCoordinatorEngine::cancelDownloads(const std::vector<std::string>&) {}
void DownloadCoordinatorEngine::removeDownload(const std::string&, DownloadReason) {}
void DownloadCoordinatorEngine::pauseDownload(const std::vector<std::string>&) {}
void DownloadCoordinatorEngine::resumeDownload(const std::string&) {}
void DownloadCoordinatorEngine::updateConfig(const DownloadCoordinatorConfig&) {}
void DownloadCoordinatorEngine::mergeDownloadLocation(const std::string&) {}

void DownloadCoordinatorEngine::setDownloadOnWifiOnly(bool wifiOnly) {
  // The stall or resumption that follows comes with the network policy.
  auto held = mLock.scopedUnlock();
  mDownloadOnWifiOnly = wifiOnly;
}

void DownloadCoordinatorEngine::removeAllDownloads(
    const std::optional<std::vector<std::string>>&) {
  // Cancelling and removing the locations come with the removal work; the
  // engine already refuses new requests, and the player makes a new one.
  auto held = mLock.scopedUnlock();
  mValid = false;
}

}  // namespace plenkor
