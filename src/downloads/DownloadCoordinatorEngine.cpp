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
#include "downloads/DownloadProgressiveResponseHandler.h"
#include "downloads/DownloadQualitySelector.h"
#include "downloads/ScopedTimer.h"
#include "drm/DRMSessionFactory.h"
#include "engine/PlaybackEngine.h"
#include "formats/DASHManifest.h"
#include "formats/DASHManifestFetcher.h"
#include "formats/DASHParser.h"
#include "network/Client.h"
#include "network/DownloadRetryPolicy.h"
#include "network/ExponentialRetryPolicy.h"
#include "network/LogRedaction.h"
#include "network/NetworkStatus.h"
#include "network/RequestFront.h"
#include "network/RequestId.h"
#include "core/ThreadCheck.h"
#include "services/BackupExclusion.h"
#include "services/Nevrin.h"
#include "services/SubstituteZelnEligibilityFetcher.h"
#include "storage/CompletedIdentifier.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/DownloadStorage.h"
#include "storage/Filesystem.h"
#include "storage/ManifestIdentifier.h"
#include "storage/PlayerAudioQualityNames.h"
#include "storage/StorageIdentifier.h"
#include "storage/SubstituteIdentifier.h"
#include "storage/TrackAudioIdentifier.h"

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
    const DownloadCoordinatorConfig& config, StorageOpener openStorage, SteadyClock clock,
    DownloadServices services) {
  auto engine = std::make_shared<DownloadCoordinatorEngine>(std::move(listener), config,
                                                            std::move(clock), std::move(services));
  if (openStorage) engine->mOpenStorage = std::move(openStorage);
  engine->startStorage(engine->mOpenStorage);
  return engine;
}

DownloadCoordinatorEngine::DownloadCoordinatorEngine(
    std::shared_ptr<DownloadCoordinatorListener> listener, const DownloadCoordinatorConfig& config,
    SteadyClock clock, DownloadServices services)
    : mListener(std::move(listener)),
      mStorageConfig(config),
      mOpenStorage(&DownloadStorage::initialize),
      mClock(clock ? std::move(clock) : SteadyClock(&std::chrono::steady_clock::now)),
      mServices(std::move(services)) {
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
  auto held = mLock.scopedUnlock();
  ENGINE_LOG(info) << "PrimaryDownloadStoragePathCatalog: "
                   << mStorageConfig.primaryDownloadStoragePath.string() << "\n"
                   << "MaximumStorageSize in MB: " << mStorageConfig.maximumStorageSizeMB << "\n"
                   << "MinimumFreeSpace in MB: " << mStorageConfig.minimumFreeSpaceMB << "\n"
                   << "AdditionalDownloadStoragePathsCatalog: ";
  for (const fs::path& path : mStorageConfig.additionalDownloadStoragePaths) {
    ENGINE_LOG(info) << path.string() << "\n";
  }
}

// ---------------------------------------------------------------------------
// Configuration updates

void DownloadCoordinatorEngine::updateConfig(const DownloadCoordinatorConfig& config) {
  auto held = mLock.scopedUnlock();
  std::optional<DownloadStorageConfig> next;
  try {
    next.emplace(config);
  } catch (const std::exception& e) {
    // A path that is not UTF-8 cannot name a folder; nothing changes.
    ENGINE_LOG(error) << "Cannot update the download config: " << e.what();
    reportConfigUpdated(Error::kBadRequest);
    return;
  }
  if (*next == mStorageConfig) {
    ENGINE_LOG(info) << "There is nothing to change when updating the download config";
    reportConfigUpdated(Error::kNoError);
    return;
  }

  // Every refusal below is logged; the last one sets the answer.
  Error::Code result = Error::kNoError;
  if (hasPendingDownloads()) {
    if (primaryPathDiffers(*next, mStorageConfig)) {
      ENGINE_LOG(error) << "Cannot update the download coordinator config while downloads are in "
                           "progress. Try again when downloads have finished";
      result = Error::kDownloadInProgress;
    } else {
      ENGINE_LOG(info) << "Saving the pending updated config to update the config once the "
                          "currently downloading tracks finish";
      mPendingConfig = config;
    }
  }
  if (mServices.isMergeInProgress()) {
    ENGINE_LOG(error)
        << "Cannot update the config while merging from a secondary location to a primary location";
    result = Error::kDownloadInProgress;
  }
  if (!mLocationsBeingRemoved.empty()) {
    ENGINE_LOG(error) << "Cannot update the config while removals are in progress. Try again when "
                         "removals have finished";
    result = Error::kRemovalInProgress;
  }
  // A held configuration answers the host when it is applied.
  if (mPendingConfig) return;
  if (result != Error::kNoError) {
    reportConfigUpdated(result);
    return;
  }
  applyConfig(*next);
}

void DownloadCoordinatorEngine::applyConfig(const DownloadStorageConfig& config) {
  Error::Code result = Error::kNoError;
  if (storageLocationsDiffer(config, mStorageConfig)) {
    try {
      // The counts come from the new stores, before the opener returns.
      std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
      mOpenStorage(config, [weak] {
        if (auto engine = weak.lock()) engine->logTrackCountsByQuality();
      });
    } catch (const std::exception& e) {
      ENGINE_LOG(error) << "Error found when initializing the downloadStorage databases: "
                        << e.what();
      mStorageInitFailed = true;
      // No download can start from here on: the host must not hear success.
      result = Error::kEngineNotInitialized;
    }
  }
  mStorageConfig = config;
  DownloadCoordinatorConfigSetEvent::publish(mStorageConfig.minimumFreeSpaceMB);
  ENGINE_LOG(info) << "The config of download engine has been updated with: ";
  logConfig();
  reportConfigUpdated(result);
}

void DownloadCoordinatorEngine::applyPendingConfig() {
  auto held = mLock.scopedUnlock();
  if (!mPendingConfig) return;
  if (hasPendingDownloads()) requeueRunningDownloads();
  ENGINE_LOG(info) << "Updating the delayed config now";
  const DownloadCoordinatorConfig config = *mPendingConfig;
  mPendingConfig.reset();
  updateConfig(config);
}

void DownloadCoordinatorEngine::requeueRunningDownloads() {
  auto held = mLock.scopedUnlock();
  const ItemMap running = mPendingDownloads;
  for (const auto& [uri, item] : running) {
    const std::string id = uri.toString();
    pauseDownloadItem(id, false);
    // A download whose last byte has arrived is not stopped: it ends as it
    // is, and a queued copy would start it once more.
    if (mPendingDownloads.count(uri) != 0) continue;
    eraseFromPaused(id);
    mRequestQueue.push(item);
  }
}

void DownloadCoordinatorEngine::reportConfigUpdated(const Error& error) const {
  notifyListener("configUpdated", [error](DownloadCoordinatorListener& listener) {
    listener.configUpdated(EngineError::fromError(error));
  });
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

int32_t DownloadCoordinatorEngine::wantedQuality(const DownloadItem& item) {
  return item.mQuality != 0 ? item.mQuality : static_cast<int32_t>(PlayerAudioQuality::High);
}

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

bool DownloadCoordinatorEngine::adoptQuickplayCopy(const DownloadItem& item, int32_t& index) {
  if (!findQuickplayCopy(item, index)) return false;
  if (index == -1) return true;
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
  return mServices.queryOfflineLicenses && mServices.queryOfflineLicenses();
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
}

void DownloadCoordinatorEngine::removeReplacedCopy(const URI& uri) {
  auto held = mLock.scopedUnlock();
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

void DownloadCoordinatorEngine::discardFailedDownload(const DownloadItem& item) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  // The copy this download was to replace stays: it is the one the user has.
  mReplacedQualities.erase(TrackQualityEntry(0, id));
  mQuickplayRemovals.erase(id);
  if (!item.isCatalogueTrack()) return;
  const auto quality = static_cast<PlayerAudioQuality>(item.mQuality);
  try {
    const TrackURI track(id);
    // A complete copy at this quality is an earlier download, never this
    // one's partial data: a download at a stored quality does not start.
    if (DownloadStorage::findTrack(track, quality)) return;
    if (DownloadStorage::getTrackQuality(track) != PlayerAudioQuality::Unknown) {
      removePartialDownload(id, item);
      return;
    }
    // No copy at all: its manifest and substitute go with its parts.
    auto self = shared_from_this();
    DownloadStorage::removeUnfinishedTrack(
        track,
        [self, id](const std::string&, const Error& error) {
          self->onInvalidDownloadRemoved(id, error);
        },
        item.mReason == kQuickPlayReason);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << id << ": " << e.what();
  }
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
  DownloadItem& item = found->second;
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

void DownloadCoordinatorEngine::markCompleted(const DownloadItem& item,
                                              const std::string& /*storageKey*/,
                                              const Error& error) {
  const std::string id = item.mTrackUri.toString();
  const std::string quality = toString(static_cast<PlayerAudioQuality>(item.mQuality));
  if (error.isError()) {
    ENGINE_LOG(error) << "Could not set completed on track " << id << " with quality " << quality;
    discardFailedDownload(item);
  } else {
    ENGINE_LOG(info) << "Added completed entry in the database for track " << id
                     << " with quality " << quality;
    // Only now is the new copy findable: the old one may go.
    removeReplacedCopy(item.mTrackUri);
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

bool DownloadCoordinatorEngine::isWorkingFileOfAnother(const DownloadItem& ended,
                                                       const fs::path& path) {
  auto held = mLock.scopedUnlock();
  const auto writesTo = [&](const DownloadItem& other) {
    if (!other.isOwnedTrack() || other.mTrackUri == ended.mTrackUri) return false;
    try {
      return other.mDownloadFolder / Filesystem::toPath(other.getTrackId()) == path;
    } catch (const std::exception&) {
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
  // A finished file whose name is taken stays under its working name.
  bool keepWorking = false;
  try {
    working = ended.mDownloadFolder / Filesystem::toPath(ended.getTrackId());
    if (error == Error::kNoError && mStorageConfig.useReceivedFileNames) {
      // The name comes from the service: it may only name a file in the folder.
      if (!isPlainFileName(ended.mFileName)) {
        throw std::invalid_argument("the received file name is not a plain file name");
      }
      finalPath = ended.mDownloadFolder / Filesystem::toPath(ended.mFileName);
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
// The roads to a transfer

void DownloadCoordinatorEngine::postWeakly(std::function<void(DownloadCoordinatorEngine&)> call) {
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [weak, call = std::move(call)] {
    if (auto engine = weak.lock()) call(*engine);
  });
}

void DownloadCoordinatorEngine::reportResumed(const std::string& downloadId,
                                              const Error& error) const {
  notifyListener("downloadResumed", [downloadId, error](DownloadCoordinatorListener& listener) {
    listener.downloadResumed(downloadId, EngineError::fromError(error));
  });
}

void DownloadCoordinatorEngine::reportDownloadInitiated(const DownloadItem& item) {
  auto held = mLock.scopedUnlock();
  const auto found = mPendingDownloads.find(item.mTrackUri);
  if (found == mPendingDownloads.end()) return;
  DownloadItem& pending = found->second;
  pending.mInitiatedTime = now();
  mMetricsHandler.sendDownloadInitiated(pending.mTrackUri, pending.mQuality, pending.mReason,
                                        pending.mRequest.uri().toString());
  pending.mInitiationPending = false;
}

std::shared_ptr<DownloadDashResponseHandler> DownloadCoordinatorEngine::makeDashHandler(
    const URI& uri, const Http::Request& request, PlayerAudioQuality quality,
    const std::shared_ptr<DASHManifest>& manifest) {
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  auto onIo = [weak](std::function<void(DownloadCoordinatorEngine&)> call) {
    Dispatcher::post(Dispatcher::kIOThread, [weak, call = std::move(call)] {
      if (auto engine = weak.lock()) call(*engine);
    });
  };
  return std::make_shared<DownloadDashResponseHandler>(
      request.uri(), quality, manifest, mStorageConfig,
      [onIo, uri](uint64_t bytes, const Http::Request& r) {
        onIo([=](DownloadCoordinatorEngine& e) { e.relayDashProgress(uri, bytes, r); });
      },
      [onIo, uri](const Http::Request& r, const Error& error) {
        onIo([=](DownloadCoordinatorEngine& e) { e.relayDashInitRequestComplete(uri, r, error); });
      },
      [onIo, uri](const Http::Request& r) {
        onIo([=](DownloadCoordinatorEngine& e) { e.relayDashRequestComplete(uri, r); });
      },
      [onIo](std::chrono::steady_clock::time_point time, int64_t ms, uint64_t bytes) {
        onIo([=](DownloadCoordinatorEngine& e) { e.recordTransferSample(time, ms, bytes); });
      },
      [onIo, uri](const URI&, const std::string& data, const Http::Request& r) {
        onIo([=](DownloadCoordinatorEngine& e) { e.relayDashRequestData(uri, data, r); });
      });
}

std::shared_ptr<DownloadProgressiveResponseHandler>
DownloadCoordinatorEngine::makeProgressiveHandler(const URI& uri) {
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  auto onIo = [weak](std::function<void(DownloadCoordinatorEngine&)> call) {
    Dispatcher::post(Dispatcher::kIOThread, [weak, call = std::move(call)] {
      if (auto engine = weak.lock()) call(*engine);
    });
  };
  return std::make_shared<DownloadProgressiveResponseHandler>(
      uri, mStorageConfig,
      [onIo, uri](const Http::Request& r, float received, float total) {
        onIo([=](DownloadCoordinatorEngine& e) {
          e.relayProgressiveProgress(uri, r, static_cast<uint64_t>(received),
                                     static_cast<uint64_t>(total));
        });
      },
      [onIo, uri](const Http::Request& r, const Error& error) {
        onIo([=](DownloadCoordinatorEngine& e) { e.relayProgressiveRequestComplete(uri, r, error); });
      },
      [onIo](std::chrono::steady_clock::time_point time, int64_t ms, int64_t bytes) {
        onIo([=](DownloadCoordinatorEngine& e) {
          e.recordTransferSample(time, ms, bytes > 0 ? static_cast<uint64_t>(bytes) : 0);
        });
      },
      [onIo, uri](const Http::Request& r, const std::string& data) {
        onIo([=](DownloadCoordinatorEngine& e) { e.relayProgressiveData(uri, r, data); });
      },
      [onIo, uri](const Http::Request& r, int64_t start, int64_t total) {
        onIo([=](DownloadCoordinatorEngine& e) {
          e.relayProgressiveStart(uri, r, start > 0 ? static_cast<uint64_t>(start) : 0,
                                  total > 0 ? static_cast<uint64_t>(total) : 0);
        });
      });
}

std::shared_ptr<DownloadProgressiveDataParser> DownloadCoordinatorEngine::makeProgressiveParser(
    const URI& uri, std::shared_ptr<std::ofstream> file) {
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  return std::make_shared<DownloadProgressiveDataParser>(
      uri, std::move(file),
      [weak](const URI& progressUri, float percent, const Http::Request& request) {
        Dispatcher::post(Dispatcher::kIOThread, [weak, progressUri, percent, request] {
          if (auto engine = weak.lock()) {
            engine->onDownloadProgress(progressUri, wholePercent(percent), request);
          }
        });
      },
      [weak, uri](const Error& error) {
        Dispatcher::post(Dispatcher::kIOThread, [weak, uri, error] {
          if (auto engine = weak.lock()) engine->onFileDownloadComplete(uri, error);
        });
      });
}

// Owned content -------------------------------------------------------------

void DownloadCoordinatorEngine::askLibrary(
    const DownloadServices::LibraryCall& call, const DownloadItem& item,
    void (DownloadCoordinatorEngine::*onValue)(const URI&, const std::string&),
    void (DownloadCoordinatorEngine::*onFailure)(const URI&, const Error&),
    std::unique_ptr<Http::RetryPolicy> policy) {
  const URI uri = item.mTrackUri;
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  call(
      item.getTrackId(),
      [weak, uri, onValue](const std::string& value) {
        Dispatcher::post(Dispatcher::kIOThread, [weak, uri, value, onValue] {
          if (auto engine = weak.lock()) ((*engine).*onValue)(uri, value);
        });
      },
      [weak, uri, onFailure](const Error& error) {
        Dispatcher::post(Dispatcher::kIOThread, [weak, uri, error, onFailure] {
          if (auto engine = weak.lock()) ((*engine).*onFailure)(uri, error);
        });
      },
      std::move(policy));
}

void DownloadCoordinatorEngine::requestDownloadUrls(const DownloadItem& item) {
  auto held = mLock.scopedUnlock();
  askLibrary(mServices.getDownloadUrls, item, &DownloadCoordinatorEngine::onDownloadUrl,
             &DownloadCoordinatorEngine::onDownloadUrlsError,
             std::make_unique<Http::DownloadRetryPolicy>());
}

void DownloadCoordinatorEngine::onDownloadUrl(const URI& uri, const std::string& url) {
  auto held = mLock.scopedUnlock();
  const std::string id = uri.toString();
  ENGINE_LOG(info) << "Received uri " << Http::loggableUrl(url) << " for coid " << id;
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) {
    ENGINE_LOG(warning) << "No download for coid: " << id;
    mStartedDownloads.erase(uri);
    return;
  }
  DownloadItem& item = found->second;
  if (item.hasRequest() || item.mDownloadInfoReceived) {
    ENGINE_LOG(info) << "The download has already started for this track: " << id;
    return;
  }
  item.mDownloadInfoReceived = true;
  startProgressiveDownload(item, URI(url));
}

void DownloadCoordinatorEngine::onDownloadUrlsError(const URI& uri, const Error& error) {
  auto held = mLock.scopedUnlock();
  const std::string id = uri.toString();
  ENGINE_LOG(error) << "Received error from getDownloadURLs " << error;
  mStartedDownloads.erase(uri);
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) {
    ENGINE_LOG(warning) << "No download for coid: " << id
                        << " when handling get download URL error";
    return;
  }
  if (error == Error::kDeviceNotAuthorized) {
    // The item stays pending, so no finishing step reports the failure.
    const DownloadItem& item = found->second;
    mMetricsHandler.sendDownloadInitiationFailed(item.mTrackUri, item.mQuality, item.mReason,
                                                 error.getCodeName());
    mDeviceNotAuthorized = true;
    notifyStalled(true, Error::kDeviceNotAuthorized);
    auto self = shared_from_this();
    Dispatcher::post(Dispatcher::kIOThread, [self] { self->pauseAllDownloads(); });
    return;
  }
  // Finishing sends the initiation-failed event of a transfer that never began.
  finishDownload(found->second, error);
}

void DownloadCoordinatorEngine::startProgressiveDownload(DownloadItem& item, const URI& url) {
  auto held = mLock.scopedUnlock();
  if (Filesystem::isDiskFull(item.mDownloadFolder)) {
    finishDownload(item, Error(Error::kStorageFull));
    return;
  }
  const URI uri = item.mTrackUri;
  fs::path path;
  auto file = std::make_shared<std::ofstream>();
  try {
    path = item.mDownloadFolder / Filesystem::toPath(item.getTrackId());
    file->open(path, std::ios::binary | std::ios::out | std::ios::trunc);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not open the download file of " << uri.toString() << ": "
                      << e.what();
  }
  if (!file->is_open() || !file->good()) {
    finishDownload(item, Error(Error::kFileWrite));
    return;
  }
  forgetStartAttempts(item);
  if (mStorageConfig.useReceivedFileNames) requestFileName(item);
  // Always a parser over the stream just opened: an older one would write
  // through a stream on the file as it was before the truncation.
  item.mProgressiveParser = makeProgressiveParser(uri, file);
  const Http::Request request(url, path);
  // Named before sending, so that no answer of the request finds it stale.
  item.mProgressiveParser->setRequest(request);
  Http::get(request, makeProgressiveHandler(uri), Http::kRequestIdHeader,
            new Http::DownloadRetryPolicy());
  item.mRequest = request;
  item.mInitiatedTime = now();
  mMetricsHandler.sendDownloadInitiated(item.mTrackUri, item.mQuality, item.mReason,
                                        url.toString());
  item.mInitiationPending = false;
}

void DownloadCoordinatorEngine::requestFileName(const DownloadItem& item) {
  auto held = mLock.scopedUnlock();
  askLibrary(mServices.getTracksById, item, &DownloadCoordinatorEngine::onFileName,
             &DownloadCoordinatorEngine::onFileNameError,
             std::make_unique<Http::ExponentialRetryPolicy>());
}

void DownloadCoordinatorEngine::onFileName(const URI& uri, const std::string& fileName) {
  auto held = mLock.scopedUnlock();
  const std::string id = uri.toString();
  ENGINE_LOG(info) << "Received file name " << fileName << " for coid " << id;
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) {
    ENGINE_LOG(warning) << "Received getTracksById response for unknown download: " << id;
    return;
  }
  DownloadItem& item = found->second;
  item.mFileName = fileName;
  const bool transferEnded = item.mFileNameState == DownloadItem::kFileNameAwaitedAfterTransfer;
  item.mFileNameState = DownloadItem::kFileNameReceived;
  if (transferEnded) finishDownload(item, Error(Error::kNoError));
}

void DownloadCoordinatorEngine::onFileNameError(const URI& uri, const Error& error) {
  auto held = mLock.scopedUnlock();
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) return;
  DownloadItem& item = found->second;
  ENGINE_LOG(error) << "Could not get the file name of " << uri.toString() << ": " << error;
  if (item.mFileNameState == DownloadItem::kFileNameAwaitedAfterTransfer) {
    // The file cannot take its name: it is deleted and the download fails.
    finishDownload(item, Error(Error::kFileWrite));
  } else if (item.mFileNameState == DownloadItem::kFileNameAwaited) {
    item.mFileNameState = DownloadItem::kFileNameFailed;
  }
}

void DownloadCoordinatorEngine::resumePartialDownload(const DownloadItem& item, bool resuming) {
  auto held = mLock.scopedUnlock();
  const auto found = mPendingDownloads.find(item.mTrackUri);
  if (found == mPendingDownloads.end()) return;
  DownloadItem& pending = found->second;
  const URI uri = pending.mTrackUri;
  const std::string id = uri.toString();
  // The old stream may still buffer bytes the file on disk lacks.
  if (pending.mProgressiveParser) pending.mProgressiveParser->closeFile();
  fs::path path;
  try {
    path = pending.mDownloadFolder / Filesystem::toPath(pending.getTrackId());
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Cannot name the partial file of " << id << ": " << e.what();
    finishDownload(pending, Error(Error::kFileWrite));
    if (resuming) reportResumed(id, Error::kFileWrite);
    return;
  }
  Http::Request request(pending.mRequest.uri(), path);
  try {
    if (fs::exists(path)) {
      std::error_code sizeError;
      const uintmax_t size = fs::file_size(path, sizeError);
      if (sizeError) {
        throw fs::filesystem_error("file_size(p): invalid argument", path, sizeError);
      }
      request.addHeader("Range", "bytes=" + std::to_string(size) + "-");
    }
  } catch (const std::exception&) {
    ENGINE_LOG(error) << "Caught exception when checking file existence for " << path.string();
  }
  pending.mRequest = request;
  reportDownloadInitiated(pending);

  auto file = std::make_shared<std::ofstream>();
  try {
    file->open(fs::absolute(path), std::ios::binary | std::ios::out | std::ios::app);
  } catch (const std::exception&) {
  }
  if (!file->is_open() || !file->good()) {
    finishDownload(pending, Error(Error::kFileWrite));
    if (resuming) reportResumed(id, Error::kFileWrite);
    return;
  }
  // A fresh parser on the new stream: the old one's request is over.
  pending.mProgressiveParser = makeProgressiveParser(uri, file);
  pending.mProgressiveParser->setRequest(request);
  Http::download(request, makeProgressiveHandler(uri), Http::kRequestIdHeader,
                 new Http::DownloadRetryPolicy());
  if (resuming) reportResumed(id, Error::kNoError);
}

// Catalogue content ---------------------------------------------------------

void DownloadCoordinatorEngine::chooseQuality(const DownloadItem& item) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  const int32_t setting = mStorageConfig.downloadQuality;
  PlayerAudioQuality stored = PlayerAudioQuality::Unknown;
  try {
    stored = DownloadStorage::getTrackQuality(TrackURI(id));
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not read the stored quality of " << id << ": " << e.what();
  }
  if (stored != PlayerAudioQuality::Unknown && qualityMatchesSetting(stored, setting)) {
    ENGINE_LOG(info) << "Correct quality for settings already downloaded for '" << id
                     << "'. Skipping...";
    onDownloadComplete(item, Error(Error::kNoError), false);
    return;
  }
  if (stored != PlayerAudioQuality::Unknown && setting != 0) {
    auto self = shared_from_this();
    Dispatcher::post(Dispatcher::kIOThread,
                     [self, item, stored] { self->noteQualityReplacement(item, stored); });
  }
  requestDownloadManifest(item);
}

void DownloadCoordinatorEngine::noteQualityReplacement(const DownloadItem& item,
                                                       PlayerAudioQuality stored) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  ENGINE_LOG(info) << "Track " << id << " with intended quality "
                   << toString(static_cast<PlayerAudioQuality>(item.mQuality))
                   << " already exists at quality " << toString(stored)
                   << " will remove original after download";
  mReplacedQualities.insert(TrackQualityEntry(static_cast<int32_t>(stored), id));
}

void DownloadCoordinatorEngine::requestDownloadManifest(const DownloadItem& item) {
  auto held = mLock.scopedUnlock();
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  // The fetcher may be gone when the locator answers: no callback needs it.
  auto fetcher = std::make_shared<DASHManifestFetcher>(
      item.mTrackUri, [](std::shared_ptr<TrackManifest>) {},
      [weak, item](const Error& error) {
        Dispatcher::post(Dispatcher::kIOThread, [weak, item, error] {
          if (auto engine = weak.lock()) engine->handleFinishedDownload(item, error);
        });
      },
      mServices.locator);
  fetcher->fetchForDownload(
      [weak, item](const std::string& manifest, const std::optional<std::string>& substitute) {
        Dispatcher::post(Dispatcher::kIOThread, [weak, item, manifest, substitute] {
          if (auto engine = weak.lock()) engine->onManifestReceived(item, manifest, substitute);
        });
      },
      &item);
}

void DownloadCoordinatorEngine::onManifestReceived(
    const DownloadItem& item, const std::string& manifest,
    const std::optional<std::string>& substituteZeln) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  ENGINE_LOG(info) << "Successfully received manifest for track uri " << id;
  const auto found = mPendingDownloads.find(item.mTrackUri);
  if (found == mPendingDownloads.end()) {
    ENGINE_LOG(warning) << "The download request for " << id
                        << " is removed. Stop processing manifest.";
    mStartedDownloads.erase(item.mTrackUri);
    return;
  }
  DownloadItem& pending = found->second;
  if (pending.hasRequest() || pending.mDownloadInfoReceived) {
    ENGINE_LOG(info) << "The download has already started for this track: " << id;
    return;
  }
  pending.mDownloadInfoReceived = true;
  writeManifest(pending, manifest);
  if (substituteZeln && !substituteZeln->empty()) {
    writeSubstituteZeln(pending, *substituteZeln);
    pending.mSubstituteZeln = substituteZeln;
  }
  pending.mInitiatedTime = now();
  const DownloadItem current = pending;
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  try {
    DASHParser::parseOnDemandManifest(
        manifest, TrackURI(id),
        [weak, current](std::shared_ptr<TrackManifest> parsed) {
          Dispatcher::post(Dispatcher::kIOThread, [weak, current, parsed] {
            if (auto engine = weak.lock()) engine->fetchTrack(current, parsed);
          });
        },
        [weak, current](const Error& error) {
          Dispatcher::post(Dispatcher::kIOThread, [weak, current, error] {
            if (auto engine = weak.lock()) engine->handleFinishedDownload(current, error);
          });
        },
        std::nullopt);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not parse the manifest of " << id << ": " << e.what();
    handleFinishedDownload(current, Error(Error::kManifestParsingFailed));
  }
}

void DownloadCoordinatorEngine::writeManifest(const DownloadItem& item,
                                              const std::string& manifest) {
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  try {
    DownloadStorage::setManifest(ManifestIdentifier(TrackURI(item.mTrackUri.toString())),
                                 item.mReason, manifest,
                                 [weak, item](const std::string&, const Error& error) {
                                   if (auto engine = weak.lock()) engine->onManifestSaved(item, error);
                                 });
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not key the manifest of " << item.mTrackUri.toString() << ": "
                      << e.what();
    onManifestSaved(item, Error(Error::kFileWrite));
  }
}

void DownloadCoordinatorEngine::writeSubstituteZeln(const DownloadItem& item,
                                                    const std::string& substituteZeln) {
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  DownloadStorage::setSubstituteZeln(
      SubstituteIdentifier(TrackURI(item.mTrackUri.toString())), substituteZeln,
      [weak, item, substituteZeln](const std::string&, const Error& error) {
        if (auto engine = weak.lock()) engine->onSubstituteZelnSaved(item, substituteZeln, error);
      });
}

void DownloadCoordinatorEngine::onManifestSaved(const DownloadItem& item, const Error& error) {
  const std::string id = item.mTrackUri.toString();
  if (!error.isError()) {
    ENGINE_LOG(info) << "Manifest successfully saved for download uri: " << id;
    return;
  }
  ENGINE_LOG(error) << "Saving manifest for " << id << " to local storage failed : " << error;
  handleFinishedDownload(item, error);
}

void DownloadCoordinatorEngine::onSubstituteZelnSaved(const DownloadItem& item,
                                                      const std::string& substituteZeln,
                                                      const Error& error) {
  const std::string id = item.mTrackUri.toString();
  if (!error.isError()) {
    ENGINE_LOG(info) << "Successfully stored substitute ZELN for download: " << id;
    return;
  }
  ENGINE_LOG(error) << "Failed to set substitute ZELN (" << substituteZeln
                    << ") for downlooad: " << id;
  handleFinishedDownload(item, error);
}

void DownloadCoordinatorEngine::fetchTrack(const DownloadItem& item,
                                           const std::shared_ptr<TrackManifest>& manifest) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, "fetchTrack was posted to happen on the IOThread");
  if (isDownloadOnWifiOnly() && !isOnWifi()) {
    notifyStalled(true, Error::kWiFiRequired);
    pauseDownloadItem(item.mTrackUri.toString(), false);
    return;
  }
  auto dash = std::dynamic_pointer_cast<DASHManifest>(manifest);
  if (!dash || dash->getFragmentCount() <= 0) {
    ENGINE_LOG(error) << "Fragment count is <= 0.";
    // Left pending, the download would hold its slot for good.
    handleFinishedDownload(item, Error(Error::kManifestParsingFailed));
    return;
  }
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  mServices.refreshOfflineLicense(
      TrackURI(item.mTrackUri.toString()), dash->getPsshList(),
      [weak, item, dash](const Error& result) {
        Dispatcher::post(Dispatcher::kIOThread, [weak, item, dash, result] {
          if (auto engine = weak.lock()) engine->beginDownload(item, dash, result);
        });
      });
}

void DownloadCoordinatorEngine::beginDownload(DownloadItem item,
                                              const std::shared_ptr<DASHManifest>& manifest,
                                              const Error& licenseResult) {
  auto held = mLock.scopedUnlock();
  const std::string id = item.mTrackUri.toString();
  const auto found = mPendingDownloads.find(item.mTrackUri);
  const bool running = found != mPendingDownloads.end() && found->second.hasRequest();
  if (licenseResult == Error::kDeviceNotAuthorized) {
    mDeviceNotAuthorized = true;
    if (found != mPendingDownloads.end()) found->second.mDownloadInfoReceived = false;
    notifyStalled(true, Error::kDeviceNotAuthorized);
    pauseAllDownloads();
    return;
  }
  if (licenseResult != Error::kNoError && !running) {
    // Left pending, the download would hold its slot for good.
    ENGINE_LOG(error) << "Could not get the offline licence for " << id << ": " << licenseResult;
    handleFinishedDownload(item, licenseResult);
    return;
  }
  const auto& representations = manifest->getRepresentations();
  if (representations.empty() || representations.front()->initialization.rangeEnd == 0) {
    ENGINE_LOG(warning)
        << "Trying to download a non-opus track. Will terminate the download with error.";
    handleFinishedDownload(item, Error(Error::kContentNotAvailable));
    return;
  }
  if (running) {
    // The licence may answer more than once for one request.
    ENGINE_LOG(info) << "A download is already running for track: " << id
                     << " ignoring this download request part of the license fetch.";
    return;
  }
  if (!item.selectQuality(manifest)) {
    ENGINE_LOG(error) << "No quality to download in the manifest of " << id;
    handleFinishedDownload(item, Error(Error::kManifestParsingFailed));
    return;
  }
  const auto quality = static_cast<PlayerAudioQuality>(item.mQuality);
  // A new copy at the stored quality would write over the stored one's keys:
  // a failure part way would leave neither whole. (Unknown asks for any
  // quality: only the best-available setting skips on that.)
  if ((quality != PlayerAudioQuality::Unknown || mStorageConfig.downloadQuality == 0) &&
      DownloadStorage::findTrack(TrackURI(id), quality)) {
    ENGINE_LOG(info) << "Best available quality already downloaded. Skipping...";
    mReplacedQualities.erase(TrackQualityEntry(0, id));
    onDownloadComplete(item, Error(Error::kNoError), true);
    return;
  }
  if (mStorageConfig.downloadQuality == 0) {
    const PlayerAudioQuality stored = DownloadStorage::getTrackQuality(TrackURI(id));
    if (stored != PlayerAudioQuality::Unknown) {
      auto self = shared_from_this();
      Dispatcher::post(Dispatcher::kIOThread,
                       [self, item, stored] { self->noteQualityReplacement(item, stored); });
    }
  }
  try {
    const TrackAudioIdentifier key(TrackURI(manifest->getUri().toString()), quality);
    const uint64_t last = manifest->getLastByte(item.mQuality);
    const Http::Request request = Nevrin::setRangeHeader(item, manifest, 0, last);
    dispatchDownloadRequest(item, request,
                            makeDashHandler(item.mTrackUri, request, quality, manifest), manifest,
                            key, false);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not prepare the download of " << id << ": " << e.what();
    handleFinishedDownload(item, Error(Error::kManifestParsingFailed));
  }
}

void DownloadCoordinatorEngine::restartDownload(const DownloadItem& item, bool resuming) {
  auto held = mLock.scopedUnlock();
  const auto found = mPendingDownloads.find(item.mTrackUri);
  if (found == mPendingDownloads.end()) return;
  DownloadItem& pending = found->second;
  const std::string id = pending.mTrackUri.toString();
  reportDownloadInitiated(pending);
  if (resuming) reportResumed(id, Error::kNoError);
  const std::shared_ptr<DownloadDataParser> parser = pending.mDashParser;
  if (!parser || !parser->getManifest()) {
    ENGINE_LOG(info) << "The download of track: " << id
                     << " seems not started yet. Restarting the download for this track.";
    // Starting over asks for the manifest again, whose answer must not find
    // the download already accepted.
    pending.mDownloadInfoReceived = false;
    const DownloadItem again = pending;
    postWeakly([again](DownloadCoordinatorEngine& engine) { engine.chooseQuality(again); });
    return;
  }
  const std::shared_ptr<DASHManifest>& manifest = parser->getManifest();
  const auto quality = static_cast<PlayerAudioQuality>(pending.mQuality);
  try {
    const uint64_t last = manifest->getLastByte(pending.mQuality);
    const uint64_t received = parser->getBytesReceived();
    if (received > last) {
      onDownloadProgress(pending.mTrackUri, 100, pending.mRequest);
      handleFinishedDownload(pending, Error(Error::kNoError));
      return;
    }
    const TrackAudioIdentifier key(TrackURI(manifest->getUri().toString()), quality);
    const Http::Request request = Nevrin::setRangeHeader(pending, manifest, received, last);
    const DownloadItem current = pending;
    dispatchDownloadRequest(current, request,
                            makeDashHandler(current.mTrackUri, request, quality, manifest),
                            manifest, key, true);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Could not continue the download of " << id << ": " << e.what();
    handleFinishedDownload(pending, Error(Error::kManifestParsingFailed));
  }
}

// The persistent licence ----------------------------------------------------

void DownloadCoordinatorEngine::checkPersistentLicense() {
  if (queryOfflineLicenses()) return;
  ENGINE_LOG(info) << "We don't have persistent DRM license on device right now.";
  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [self] { self->refreshPersistentLicense(); });
}

void DownloadCoordinatorEngine::refreshPersistentLicense() {
  const std::string trackUri = DownloadStorage::getCompletedTracks();
  if (trackUri.empty()) {
    ENGINE_LOG(info) << "Can't refresh the persistent DRM license as there's no complete zeln "
                        "tracks downloaded.";
    return;
  }
  ENGINE_LOG(debug) << "The complete zeln: " << trackUri
                    << " is used to refresh persistent DRM license";
  auto self = shared_from_this();
  try {
    DownloadStorage::getManifest(
        ManifestIdentifier(TrackURI(trackUri)),
        [self, trackUri](const std::string& manifest, const Error& error) {
          self->onLicenseManifest(trackUri, manifest, error);
        });
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Cannot key the stored manifest of " << trackUri << ": " << e.what();
    onLicenseManifest(trackUri, std::string(), Error(Error::kBadRequest));
  }
}

void DownloadCoordinatorEngine::onLicenseManifest(const std::string& trackUri,
                                                  const std::string& manifest,
                                                  const Error& error) {
  if (error.isError() || manifest.empty()) {
    ENGINE_LOG(error) << "Trying to refreshing persistent DRM license with manifest of track : "
                      << trackUri << " but failed";
    return;
  }
  ENGINE_LOG(debug) << "Found download manifests for: " << trackUri
                    << ", will use it to refresh persistent DRM license";
  auto self = shared_from_this();
  DASHParser::parseOnDemandManifest(
      manifest, TrackURI(trackUri),
      [self, trackUri](std::shared_ptr<TrackManifest> parsed) {
        Dispatcher::post(Dispatcher::kIOThread, [self, trackUri, parsed] {
          self->refreshLicenseFromManifest(trackUri, parsed);
        });
      },
      [self, trackUri](const Error& parseError) {
        Dispatcher::post(Dispatcher::kIOThread,
                         [self, trackUri, parseError] { self->onLicenseRefreshed(trackUri, parseError); });
      },
      std::nullopt);
}

void DownloadCoordinatorEngine::refreshLicenseFromManifest(
    const std::string& trackUri, const std::shared_ptr<TrackManifest>& manifest) {
  const auto dash = std::dynamic_pointer_cast<DASHManifest>(manifest);
  const std::vector<PSSH> psshList = dash ? dash->getPsshList() : std::vector<PSSH>();
  auto self = shared_from_this();
  mServices.refreshOfflineLicense(TrackURI(trackUri), psshList,
                                  [self, trackUri](const Error& error) {
                                    self->onLicenseRefreshed(trackUri, error);
                                  });
}

void DownloadCoordinatorEngine::onLicenseRefreshed(const std::string& trackUri,
                                                   const Error& error) {
  if (!error.isError()) return;
  ENGINE_LOG(error) << "Refresh persistent DRM license failed with error " << error
                    << " by using this uri: " << trackUri;
}

// ---------------------------------------------------------------------------
// The periodic eligibility check of stored substitutes

void DownloadCoordinatorEngine::startEligibilityFetcher() {
  // Weak: the fetcher's follow-on checks keep it alive until the Dispatcher
  // ends, and must not keep the engine as long.
  auto onRedownloadNeeded =
      makeWeakPtrThunk(weak_from_this(), &DownloadCoordinatorEngine::onRedownloadNeeded);
  mEligibilityFetcher = std::make_shared<SubstituteZelnEligibilityFetcher>(
      [onRedownloadNeeded](const std::string& catalogueId, const Error& error) {
        onRedownloadNeeded(catalogueId, error);
      });
  mEligibilityFetcher->scheduleCheck();
}

// ---------------------------------------------------------------------------
// Merge of download locations

void DownloadCoordinatorEngine::mergeDownloadLocation(const std::string& location) {
  bool exists = false;
  std::filesystem::path path;
  try {
    path = Filesystem::toPath(location);
    exists = downloadLocationExists(path);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Got exception when checking for a file: " << location
                      << " Exception: " << e.what();
  }
  if (!exists) {
    notifyListener("mergeCompleted", [location](DownloadCoordinatorListener& listener) {
      listener.mergeCompleted(location, EngineError::fromError(Error::kContentNotFound));
    });
    return;
  }
  auto self = shared_from_this();
  DownloadStorage::merge(
      path, [self](const fs::path& merged, float progress) { self->onMergeProgress(merged, progress); },
      [self](const fs::path& merged, const Error& error) { self->onMergeCompleted(merged, error); });
}

void DownloadCoordinatorEngine::onMergeProgress(const fs::path& location, float progress) {
  // UTF-8, as the host gave it.
  const std::string text = location.string();
  notifyListener("mergeProgressUpdated", [text, progress](DownloadCoordinatorListener& listener) {
    listener.mergeProgressUpdated(text, progress);
  });
}

void DownloadCoordinatorEngine::onMergeCompleted(const fs::path& location, const Error& error) {
  const std::string text = location.string();
  notifyListener("mergeCompleted", [text, error](DownloadCoordinatorListener& listener) {
    listener.mergeCompleted(text, EngineError::fromError(error));
  });
}

// ---------------------------------------------------------------------------
// Stalls, pauses and resumptions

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

void DownloadCoordinatorEngine::pauseDownload(const std::vector<std::string>& downloadIds) {
  auto held = mLock.scopedUnlock();
  pauseDownloads(downloadIds, true, true);
}

void DownloadCoordinatorEngine::pauseDownloads(const std::vector<std::string>& downloadIds,
                                               bool userStop, bool startNext) {
  for (const std::string& id : downloadIds) pauseDownloadItem(std::string(id), userStop);
  if (startNext) startNextDownload();
}

void DownloadCoordinatorEngine::pauseAllDownloads() {
  auto held = mLock.scopedUnlock();
  // Listed first: each pause erases its entry.
  std::vector<std::string> ids;
  for (const auto& entry : mPendingDownloads) ids.push_back(entry.first.toString());
  pauseDownloads(ids, false, false);
}

void DownloadCoordinatorEngine::pauseDownloadItem(const std::string& downloadId, bool userStop) {
  auto held = mLock.scopedUnlock();
  const URI uri(downloadId);
  const auto found = mPendingDownloads.find(uri);
  if (found == mPendingDownloads.end()) {
    pauseQueuedDownload(downloadId, userStop);
    return;
  }
  DownloadItem& item = found->second;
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
    sendTerminationMetrics(item, Error(Error::kNoError), userStop ? "UserStop" : "systemStop");
  }
  item.mActiveDurationMs +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(now() - item.mInitiatedTime).count() /
      1000000;
  if (userStop) item.mPaused = true;
  reportPaused(downloadId, Error::kNoError);
  forgetStartAttempts(item);
  const DownloadItem paused = item;
  mPendingDownloads.erase(found);
  mPausedDownloads.erase(paused.mTrackUri);
  mPausedDownloads.emplace(paused.mTrackUri, paused);
  mPausedOrder.push_back(paused);
}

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
  try {
    stored = DownloadStorage::findTrack(TrackURI(downloadId), PlayerAudioQuality::Unknown);
  } catch (const std::exception&) {
  }
  if (stored) {
    ENGINE_LOG(info) << "The zeln you want to pause " << downloadId << " has finished.";
    return;
  }
  if (DownloadItem(downloadId, 0, 0, mStorageConfig).isOwnedTrack()) {
    ENGINE_LOG(info) << "Trying to pause progressive download when the download is gone.";
    return;
  }
  ENGINE_LOG(error) << "No pending download for zeln id: " << downloadId;
  reportPaused(downloadId, Error::kContentNotFound);
}

void DownloadCoordinatorEngine::resumeDownload(const std::string& downloadId) {
  auto held = mLock.scopedUnlock();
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
  for (const DownloadItem& item : paused) {
    if (item.mPaused) continue;
    const std::string id = item.mTrackUri.toString();
    ENGINE_LOG(info) << "Resuming download " << id;
    resumeDownload(id);
  }
  auto self = shared_from_this();
  Dispatcher::post(Dispatcher::kIOThread, [self] { self->startNextDownload(); });
}

void DownloadCoordinatorEngine::resumeUserInitiatedDownloads() {
  ENGINE_LOG(trace) << "Resuming all user initiated downloads paused by network";
  const std::vector<DownloadItem> paused = mPausedOrder;
  for (const DownloadItem& item : paused) {
    if (item.mPaused || item.mReason != kUserInitiatedReason) continue;
    const std::string id = item.mTrackUri.toString();
    ENGINE_LOG(info) << "Resuming download " << id;
    resumeDownload(id);
  }
  startNextDownload();
}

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
  DownloadItem item = found->second;
  item.mPaused = false;
  bool startNext = false;
  if (item.hasRequest() &&
      static_cast<uint64_t>(mPendingDownloads.size()) <
          static_cast<uint64_t>(static_cast<uint32_t>(maxConcurrentDownloads()))) {
    ENGINE_LOG(info) << "Resuming download for id : " << downloadId << ".";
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
  startNext = mPendingDownloads.empty();
  eraseFromPaused(downloadId);
  if (startNext) {
    auto self = shared_from_this();
    Dispatcher::post(Dispatcher::kIOThread, [self] { self->startNextDownload(); });
  }
}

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
  pauseAllDownloads();
  if (!NetworkStatus::isConnected()) {
    ENGINE_LOG(info) << "Pausing all downloads - NetworkReachability false ";
    return;
  }
  const std::string source = NetworkStatus::getNetworkSource();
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
  mDownloadOnWifiOnly = wifiOnly;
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
  for (const std::string& id : downloadIds) cancelDownload(id);
  if (!mRequestQueue.empty()) {
    auto self = shared_from_this();
    Dispatcher::post(Dispatcher::kIOThread, [self] { self->startNextDownload(); });
  }
}

void DownloadCoordinatorEngine::cancelDownload(const std::string& downloadId) {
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
    mCancellingDownloads.emplace(uri, item);
    forgetStartAttempts(item);
    mPendingDownloads.erase(uri);
    return;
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
    return;
  }
  mRequestQueue.remove(downloadId);
  if (mCancellingDownloads.count(uri) != 0) {
    ENGINE_LOG(info) << "Cancellation of download ID " << downloadId
                     << " already pending. Ignoring duplicate request.";
  } else {
    ENGINE_LOG(warning) << "No pending download for: " << downloadId;
  }
}

void DownloadCoordinatorEngine::removePartialDownload(const std::string& downloadId,
                                                      const DownloadItem& item) {
  const auto quality = static_cast<PlayerAudioQuality>(item.mQuality);
  ENGINE_LOG(info) << "Removing partial download for " << downloadId << " at quality "
                   << toString(quality);
  if (item.isOwnedTrack()) {
    if (!isSafeTrackId(item.getTrackId())) return;
    std::error_code ignored;
    const fs::path file = item.mDownloadFolder / item.getTrackId();
    if (fs::exists(file, ignored)) Filesystem::removeFile(file);
    return;
  }
  if (!item.isCatalogueTrack()) return;
  // The store the download wrote into: a partial download has no completed
  // entry by which another store could be found.
  auto self = shared_from_this();
  try {
    DownloadStorage::removeTrackQualityInStore(
        TrackURI(downloadId), quality,
        [self, downloadId](const std::string&, const Error& error) {
          self->onInvalidDownloadRemoved(downloadId, error);
        },
        item.mReason == kQuickPlayReason);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << downloadId << ": "
                      << e.what();
  }
}

void DownloadCoordinatorEngine::removeQuickplayTrack(const URI& uri) {
  const std::string id = uri.toString();
  ENGINE_LOG(info) << "Removing quickplay track " << id;
  auto self = shared_from_this();
  try {
    DownloadStorage::removeTrack(
        TrackURI(id),
        [self, id](const std::string&, const Error& error) {
          self->onInvalidDownloadRemoved(id, error);
        },
        true);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Removing invalid download failed for " << id << ": " << e.what();
  }
  mReplacedQualities.erase(TrackQualityEntry(1, id));
  mQuickplayRemovals.erase(id);
}

// ---------------------------------------------------------------------------
// Removal

void DownloadCoordinatorEngine::removeDownload(const std::string& trackId,
                                               DownloadReason reason) {
  const auto code = static_cast<int32_t>(reason);
  DownloadItem item;
  try {
    item = DownloadItem(trackId, 0, code, mStorageConfig);
  } catch (const std::exception&) {
  }
  if (item.isOwnedTrack()) {
    ENGINE_LOG(error) << "Zarnel is not responsible for removing owned content. The client will "
                         "need to remove that download";
    onDownloadRemoved(trackId, code, PlayerAudioQuality::Unknown, Error(Error::kFileException));
    return;
  }
  // The id becomes a key prefix: an empty or path-like one could name
  // every key of a store.
  if (trackId.empty() || !isSafeTrackId(item.getTrackId())) {
    ENGINE_LOG(error) << "Cannot remove the specified track " << trackId;
    onDownloadRemoved(trackId, code, PlayerAudioQuality::Unknown, Error(Error::kBadRequest));
    return;
  }
  std::optional<TrackURI> uri;
  try {
    uri.emplace(trackId);
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Cannot remove the specified track " << trackId << ": " << e.what();
    onDownloadRemoved(trackId, code, PlayerAudioQuality::Unknown, Error(Error::kBadRequest));
    return;
  }
  const PlayerAudioQuality quality = DownloadStorage::getTrackQuality(*uri);
  auto self = shared_from_this();
  DownloadStorage::removeTrack(
      *uri,
      [self, trackId, code, quality](const std::string&, const Error& error) {
        self->onDownloadRemoved(trackId, code, quality, error);
      },
      false);
}

void DownloadCoordinatorEngine::onDownloadRemoved(const std::string& downloadId, int32_t reason,
                                                  PlayerAudioQuality quality, const Error& error) {
  if (error.isError()) {
    ENGINE_LOG(error) << "Removing the download failed for " << downloadId;
  } else {
    mMetricsHandler.sendDownloadRemoved(URI(downloadId), static_cast<int32_t>(quality), reason);
    ENGINE_LOG(info) << "Removed download successful for " << downloadId;
  }
  notifyListener("downloadRemoved", [downloadId, error](DownloadCoordinatorListener& listener) {
    listener.downloadRemoved(downloadId, EngineError::fromError(error));
  });
}

void DownloadCoordinatorEngine::removeAllDownloads(
    const std::optional<std::vector<std::string>>& locations) {
  auto held = mLock.scopedUnlock();
  std::vector<fs::path> paths;
  if (locations) {
    for (const std::string& location : *locations) {
      try {
        paths.push_back(Filesystem::toPath(location));
      } catch (const std::exception& e) {
        ENGINE_LOG(error) << "Cannot remove downloads from " << location << ": " << e.what();
      }
    }
  } else {
    paths.push_back(mStorageConfig.primaryDownloadStoragePath);
    if (!mStorageConfig.quickplayStoragePath.empty()) {
      paths.push_back(mStorageConfig.quickplayStoragePath);
    }
    for (const fs::path& path : mStorageConfig.additionalDownloadStoragePaths) {
      paths.push_back(path);
    }
  }
  ENGINE_LOG(info) << "Remove all Downloads";
  ENGINE_LOG(info) << "PausedDownloads: " << mPausedDownloads.size();
  ENGINE_LOG(info) << "PendingDownloads: " << mPendingDownloads.size();
  ENGINE_LOG(info) << "Queued Downloads: " << mRequestQueue.size();
  mValid = false;
  const ItemMap paused = mPausedDownloads;
  for (const auto& entry : paused) cancelDownload(entry.first.toString());
  const ItemMap pending = mPendingDownloads;
  for (const auto& entry : pending) cancelDownload(entry.first.toString());
  mLocationsBeingRemoved.insert(mLocationsBeingRemoved.end(), paths.begin(), paths.end());
  auto self = shared_from_this();
  for (const fs::path& path : paths) {
    ENGINE_LOG(info) << "Removing all downloads from " << path.string();
    DownloadStorage::clear(path, [self, path](const std::string&, const Error& error) {
      self->onRemoveAllCompleted(Filesystem::toUtf8(path), error);
    });
  }
}

void DownloadCoordinatorEngine::onRemoveAllCompleted(const std::string& location,
                                                     const Error& error) {
  auto held = mLock.scopedUnlock();
  fs::path path;
  try {
    path = Filesystem::toPath(location);
  } catch (const std::exception&) {
  }
  const auto found = std::find_if(
      mLocationsBeingRemoved.begin(), mLocationsBeingRemoved.end(),
      [&](const fs::path& each) { return each.native() == path.native(); });
  if (found != mLocationsBeingRemoved.end()) {
    mLocationsBeingRemoved.erase(found);
  } else {
    ENGINE_LOG(warning) << "Received callback for remove all on an unknown path: " << location;
  }
  notifyListener("downloadRemoved", [location, error](DownloadCoordinatorListener& listener) {
    listener.downloadRemoved(location, EngineError::fromError(error));
  });
}

}  // namespace plenkor
