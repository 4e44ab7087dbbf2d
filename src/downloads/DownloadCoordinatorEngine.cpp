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
#include "config/SettingsKeys.h"
#include "downloads/DownloadDashResponseHandler.h"
#include "downloads/DownloadDataParser.h"
#include "downloads/DownloadProgressiveDataParser.h"
#include "downloads/DownloadQualitySelector.h"
#include "downloads/ScopedTimer.h"
#include "drm/DRMSessionFactory.h"
#include "engine/PlaybackEngine.h"
#include "engine/PlayerAudioQualityNames.h"
#include "network/Client.h"
#include "network/DownloadRetryPolicy.h"
#include "network/NetworkStatus.h"
#include "network/RequestFront.h"
#include "network/RequestId.h"
#include "services/BackupExclusion.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/DownloadStorage.h"
#include "storage/Filesystem.h"
#include "storage/StorageIdentifier.h"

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
    const DownloadCoordinatorConfig& config, StorageOpener openStorage, SteadyClock clock) {
  auto engine =
      std::make_shared<DownloadCoordinatorEngine>(std::move(listener), config, std::move(clock));
  engine->startStorage(openStorage ? openStorage : StorageOpener(&DownloadStorage::initialize));
  return engine;
}

DownloadCoordinatorEngine::DownloadCoordinatorEngine(
    std::shared_ptr<DownloadCoordinatorListener> listener, const DownloadCoordinatorConfig& config,
    SteadyClock clock)
    : mListener(std::move(listener)),
      mStorageConfig(config),
      mClock(clock ? std::move(clock) : SteadyClock(&std::chrono::steady_clock::now)) {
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
// Dispatch of a prepared request

std::chrono::steady_clock::time_point DownloadCoordinatorEngine::now() const { return mClock(); }

void DownloadCoordinatorEngine::dispatchDownloadRequest(
    const DownloadItem& item, const Http::Request& request,
    const std::shared_ptr<DownloadDashResponseHandler>& handler,
    const std::shared_ptr<DASHManifest>& manifest, const StorageIdentifier& storageId,
    bool restart) {
  auto held = mLock.scopedUnlock();
  forgetStartAttempts(item);
  const auto found = mPendingDownloads.find(item.mTrackUri);
  if (found == mPendingDownloads.end()) {
    ENGINE_LOG(warning) << "The download request for " << item.mTrackUri.toString()
                        << " is removed.";
    return;
  }
  DownloadItem& pending = found->second;
  pending.mRequest = request;
  pending.mQuality = item.mQuality;
  if (!pending.mDashParser) {
    // Weakly held: the parser lives inside the engine's own item.
    std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
    const URI uri = pending.mTrackUri;
    pending.mDashParser = std::make_shared<DownloadDataParser>(
        pending.mTrackUri, static_cast<PlayerAudioQuality>(pending.mQuality), pending.mReason,
        manifest, storageId,
        [weak](const URI& progressUri, float percent, const Http::Request& progressRequest) {
          if (auto engine = weak.lock()) {
            engine->onDownloadProgress(progressUri, wholePercent(percent), progressRequest);
          }
        },
        [weak, uri](const StorageIdentifier& finishedId, const Error& error) {
          if (auto engine = weak.lock()) engine->onTransferFinished(uri, finishedId, error);
        });
  }
  pending.mDashParser->setRequest(request);
  auto* policy = new Http::DownloadRetryPolicy();
  if (restart) {
    Http::download(request, handler, Http::kRequestIdHeader, policy);
    return;
  }
  Http::get(request, handler, Http::kRequestIdHeader, policy);
  pending.mInitiatedTime = now();
  mMetricsHandler.sendDownloadInitiated(pending.mTrackUri, pending.mQuality, pending.mReason,
                                        request.uri().toString());
  pending.mInitiationPending = false;
}

// ---------------------------------------------------------------------------
// Transfer callbacks

DownloadItem* DownloadCoordinatorEngine::relayTarget(const URI& uri, const Http::Request& request,
                                                     bool cancelled, const char* pausedText,
                                                     bool warn, const char* missingText) {
  // The engine's own stop (pause or cancel) has already moved the item.
  if (cancelled || mPausedDownloads.count(uri) != 0) {
    ENGINE_LOG(info) << "Download for " << uri.toString() << pausedText;
    return nullptr;
  }
  const auto found = mPendingDownloads.find(uri);
  if (found != mPendingDownloads.end()) return &found->second;
  if (warn) {
    ENGINE_LOG(warning) << missingText << uri.toString();
  } else {
    ENGINE_LOG(error) << missingText << uri.toString();
  }
  Http::Client::cancel(request);
  return nullptr;
}

namespace {

constexpr char kWasPaused[] = " was paused";
constexpr char kTransferMissing[] =
    "When transferring data to downloadItem, could not find pending download for ";
constexpr char kCompleteMissing[] =
    "When setting download complete in downloadItem, could not find pending download for ";
constexpr char kProgressMissing[] =
    "When trying to set data in downloadItem, could not find pending download for ";

}  // namespace

// Each relay holds its own reference to the parser: the parser's outcome may
// end the download, and erase the item, inside the call.
void DownloadCoordinatorEngine::relayDashRequestData(const URI& uri, std::string data,
                                                     const Http::Request& request) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(uri, request, false, kWasPaused, true, kTransferMissing);
  if (auto parser = item ? item->mDashParser : nullptr) parser->handleRequestData(data, request);
}

void DownloadCoordinatorEngine::relayDashInitRequestComplete(const URI& uri,
                                                             const Http::Request& request,
                                                             const Error& error) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(uri, request, error == Error::kNetworkRequestCancelled,
                                   kWasPaused, false, kCompleteMissing);
  if (auto parser = item ? item->mDashParser : nullptr) parser->onInitRequestComplete(request, error);
}

void DownloadCoordinatorEngine::relayDashRequestComplete(const URI& uri,
                                                         const Http::Request& request) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(
      uri, request, false, kWasPaused, false,
      "When trying to set data in downloadItem for iOS, could not find pending download for ");
  if (auto parser = item ? item->mDashParser : nullptr) parser->onRequestComplete(request);
}

void DownloadCoordinatorEngine::relayDashProgress(const URI& uri, uint64_t bytes,
                                                  const Http::Request& request) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(uri, request, false, kWasPaused, true, kProgressMissing);
  if (auto parser = item ? item->mDashParser : nullptr) parser->onProgress(bytes, request);
}

void DownloadCoordinatorEngine::relayProgressiveData(const URI& uri, const Http::Request& request,
                                                     std::string data) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(uri, request, false, kWasPaused, true, kTransferMissing);
  if (auto parser = item ? item->mProgressiveParser : nullptr) parser->onData(data, request);
}

void DownloadCoordinatorEngine::relayProgressiveStart(const URI& uri, const Http::Request& request,
                                                      uint64_t rangeStart, uint64_t total) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(
      uri, request, false, kWasPaused, false,
      "When trying to set start status in downloadItem, could not find pending download for ");
  if (auto parser = item ? item->mProgressiveParser : nullptr) {
    parser->onStart(request, static_cast<int64_t>(rangeStart), static_cast<int64_t>(total));
  }
}

void DownloadCoordinatorEngine::relayProgressiveRequestComplete(const URI& uri,
                                                                const Http::Request& request,
                                                                const Error& error) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(uri, request, error == Error::kNetworkRequestCancelled,
                                   " was paused or cancelled", false, kCompleteMissing);
  if (auto parser = item ? item->mProgressiveParser : nullptr) {
    parser->onRequestComplete(request, error);
  }
}

void DownloadCoordinatorEngine::relayProgressiveProgress(const URI& uri,
                                                         const Http::Request& request,
                                                         uint64_t received, uint64_t total) {
  auto held = mLock.scopedUnlock();
  DownloadItem* item = relayTarget(uri, request, false, kWasPaused, true, kProgressMissing);
  if (auto parser = item ? item->mProgressiveParser : nullptr) {
    parser->onProgress(received, total, request);
  }
}

void DownloadCoordinatorEngine::recordTransferSample(std::chrono::steady_clock::time_point time,
                                                     int64_t durationMs, uint64_t bytes) {
  auto held = mLock.scopedUnlock();
  if (durationMs == 0) return;
  const int64_t windowSeconds = settings::kMetricsTransferSpeedWindowSizeSeconds.get();
  const auto cutoff = now() - std::chrono::seconds(windowSeconds);
  mThroughputSamples.erase(
      std::remove_if(mThroughputSamples.begin(), mThroughputSamples.end(),
                     [cutoff](const ThroughputSample& sample) { return sample.time <= cutoff; }),
      mThroughputSamples.end());
  mThroughputSamples.push_back(ThroughputSample{time, durationMs, bytes});
}

uint16_t DownloadCoordinatorEngine::wholePercent(float percent) {
  // Truncated as the transfer's float is; values no percent can have stay
  // out of range for the handler's checks rather than wrapping.
  if (!(percent >= 0.0f)) return 0;
  if (percent >= 65535.0f) return 65535;
  return static_cast<uint16_t>(percent);
}

void DownloadCoordinatorEngine::onDownloadProgress(const URI& uri, uint16_t percent,
                                                   const Http::Request& request) {
  auto held = mLock.scopedUnlock();
  const std::string id = uri.toString();
  ENGINE_LOG(trace) << "Download progress percent for " << id << " is : " << percent
                    << ", request_id: " << Http::toString(request.id());
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) {
    ENGINE_LOG(error) << "Could not find pending download for " << id;
    Http::Client::cancel(request);
    return;
  }
  DownloadItem& item = found->second;
  if (item.mLastProgressPercent == 100 && percent < 100) {
    ENGINE_LOG(warning) << "Trying to update progress for a complete track: " << id;
    return;
  }
  if (percent > 100) return;
  const auto current = now();
  const int64_t sinceLastMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(current - item.mLastProgressTime)
          .count() /
      1000000;
  if (sinceLastMs < mStorageConfig.progressIntervalMs) return;
  const float told = static_cast<float>(percent);
  notifyListener("downloadProgressUpdated", [id, told](DownloadCoordinatorListener& listener) {
    listener.downloadProgressUpdated(id, told);
  });
  item.mLastProgressTime = current;
  item.mLastProgressPercent = percent;
}

void DownloadCoordinatorEngine::onTransferFinished(const URI& uri,
                                                   const StorageIdentifier& storageId,
                                                   const Error& error) {
  Error outcome = error;
  if (error == Error::kNoError) {
    ENGINE_LOG(info) << "Track has successfully downloaded " << storageId.getKey();
  } else if (error == Error::kNetworkRequestCancelled) {
    ENGINE_LOG(info) << "Download for " << uri.toString() << " was paused";
    return;
  } else if (error == Error::kNetworkConnectionLost) {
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
    handleFinishedDownload(found->second, outcome);
  } else {
    ENGINE_LOG(info) << "Could not find pending download for " << uri.toString();
  }

  const std::string id = uri.toString();
  if (mQuickplayRemovals.count(id) != 0) {
    removeQuickplayTrack(uri);
    return;
  }
  const PlayerAudioQuality replaced = findReplacedQuality(uri);
  if (replaced == PlayerAudioQuality::Unknown) return;
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  try {
    DownloadStorage::removeTrackQuality(TrackURI(id), replaced,
                                        [weak, id](const std::string&, const Error& removal) {
                                          if (auto engine = weak.lock()) {
                                            engine->onInvalidDownloadRemoved(id, removal);
                                          }
                                        });
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << id << ": " << e.what();
  }
  mReplacedQualities.erase(TrackQualityEntry(0, id));
}

PlayerAudioQuality DownloadCoordinatorEngine::findReplacedQuality(const URI& uri) {
  auto held = mLock.scopedUnlock();
  const std::string id = uri.toString();
  for (const TrackQualityEntry& entry : mReplacedQualities) {
    ENGINE_LOG(debug) << "uri: " << entry.uri
                      << " quality: " << toString(static_cast<PlayerAudioQuality>(entry.quality));
    if (entry.uri == id && entry.quality >= 0 &&
        entry.quality <= static_cast<int32_t>(PlayerAudioQuality::UHD192)) {
      return static_cast<PlayerAudioQuality>(entry.quality);
    }
  }
  return PlayerAudioQuality::Unknown;
}

void DownloadCoordinatorEngine::onInvalidDownloadRemoved(const std::string& downloadId,
                                                         const Error& error) {
  if (error.isError()) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << downloadId;
  } else {
    ENGINE_LOG(info) << "Removed invalid download successful for " << downloadId;
  }
}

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
    if (isSafeTrackId(item.getTrackId())) {
      std::error_code ignored;
      const fs::path file = item.mDownloadFolder / item.getTrackId();
      if (fs::exists(file, ignored)) Filesystem::removeFile(file);
    }
    mCancellingDownloads.erase(cancelled);
    return;
  }
  if (error == Error::kNetworkRequestCancelled) {
    ENGINE_LOG(info) << "Download for " << id << " was paused";
    return;
  }
  if (error == Error::kNetworkConnectionLost) {
    pauseDownloadItem(id, false);
    return;
  }
  if (found->second.mFileNameState != 1 && mStorageConfig.useReceivedFileNames) {
    ENGINE_LOG(error) << "Failed to download " << id << " with error: " << error;
  }
  finishDownload(found->second, error);
}

void DownloadCoordinatorEngine::onRedownloadNeeded(const std::string& catalogueId,
                                                   const Error& error) {
  ENGINE_LOG(info) << "Zeln: " << catalogueId
                   << " needs to be removed and re-downloaded. Error: " << error;
  notifyListener("redownloadRequired", [catalogueId, error](DownloadCoordinatorListener& listener) {
    listener.redownloadRequired(catalogueId, EngineError::fromError(error));
  });
}

// ---------------------------------------------------------------------------
// Finishing downloads

int64_t DownloadCoordinatorEngine::downloadTimeMs(const DownloadItem& item) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now() - item.mInitiatedTime).count() /
             1000000 +
         item.mActiveDurationMs;
}

void DownloadCoordinatorEngine::sendTerminationMetrics(DownloadItem& item, const Error& error,
                                                       const std::string& terminationReason) {
  if (item.mInitiationPending && error.isError()) {
    mMetricsHandler.sendDownloadInitiationFailed(item.mTrackUri, item.mQuality, item.mReason,
                                                 error.getCodeName());
    return;
  }
  const int64_t durationMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now() - item.mInitiatedTime).count() /
      1000000;
  mMetricsHandler.sendDownloadTerminated(item.mTrackUri, item.mQuality, item.mReason,
                                         error.getCodeName(), item.mRequest.uri().toString(),
                                         terminationReason, durationMs, item.mRetryCount,
                                         averageDownloadRate());
  item.mInitiationPending = true;
  mThroughputSamples.clear();
}

void DownloadCoordinatorEngine::onDownloadComplete(const DownloadItem& item, const Error& error,
                                                   bool startNext) {
  auto held = mLock.scopedUnlock();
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
  if (startNext) startNextDownload();
}

void DownloadCoordinatorEngine::handleFinishedDownload(DownloadItem item, const Error& error) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  if (mPendingDownloads.count(item.mTrackUri) == 0) {
    ENGINE_LOG(info) << "Handling finished download for item not in the pending map, item: " << id;
    return;
  }
  if (error.isError()) {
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

void DownloadCoordinatorEngine::markCompleted(const DownloadItem& item,
                                              const std::string& /*storageKey*/,
                                              const Error& error) {
  const std::string id = item.mTrackUri.toString();
  const std::string quality = toString(static_cast<PlayerAudioQuality>(item.mQuality));
  if (error.isError()) {
    ENGINE_LOG(error) << "Could not set completed on track " << id << " with quality " << quality;
  } else {
    ENGINE_LOG(info) << "Added completed entry in the database for track " << id
                     << " with quality " << quality;
  }
  mMetricsHandler.sendTrackDownloaded(item, downloadTimeMs(item));
  onDownloadComplete(item, error, true);
}

bool DownloadCoordinatorEngine::isPlainFileName(const std::string& name) {
  if (!isSafeTrackId(name)) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

void DownloadCoordinatorEngine::finishDownload(const DownloadItem& item, const Error& error) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  if (mPendingDownloads.count(item.mTrackUri) == 0) {
    ENGINE_LOG(info) << "Trying to handle download for item not in the pending map, item: " << id;
    return;
  }
  // A copy: the item may be the pending entry, erased below.
  DownloadItem ended = item;
  Error outcome = error;
  fs::path working;
  fs::path finalPath;
  try {
    working = ended.mDownloadFolder / Filesystem::toPath(ended.getTrackId());
    if (error == Error::kNoError && mStorageConfig.useReceivedFileNames) {
      // The name comes from the service: it may only name a file in the folder.
      if (!isPlainFileName(ended.mFileName)) {
        throw std::invalid_argument("the received file name is not a plain file name");
      }
      finalPath = ended.mDownloadFolder / Filesystem::toPath(ended.mFileName);
      const Error renamed = Filesystem::rename(working, finalPath);
      if (renamed.isError()) {
        ENGINE_LOG(error) << "Failed to rename download from " << working.string() << " to "
                          << finalPath.string() << " with boost or std system error: " << renamed;
        outcome = Error(Error::kFileWrite);
      }
    }
    if (error.isError() && Filesystem::isDiskFull(ended.mDownloadFolder)) {
      outcome = Error(Error::kStorageFull);
    }
    std::error_code ignored;
    if (outcome.isError() && fs::exists(working, ignored)) Filesystem::removeFile(working);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Failed to rename download from " << working.string() << " to "
                      << (finalPath.empty() ? ended.mFileName : finalPath.string())
                      << " with error: " << e.what();
    outcome = Error(Error::kFileWrite);
    std::error_code ignored;
    if (!working.empty()) fs::remove(working, ignored);
  }
  if (outcome == Error::kNoError) mMetricsHandler.sendTrackDownloaded(ended, downloadTimeMs(ended));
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
void DownloadCoordinatorEngine::pauseDownloadItem(const std::string&, bool) {}
void DownloadCoordinatorEngine::removeQuickplayTrack(const URI&) {}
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
