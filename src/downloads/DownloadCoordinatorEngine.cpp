// The download coordinator: construction and start-up, the queries of what is
// stored, and the listener calls and posting every job uses. Each job of the
// engine has a source file of its own beside this one:
//   DownloadCoordinatorEngineScheduling.cpp   the request queue and admission
//   DownloadCoordinatorEngineDash.cpp         the road of a catalogue download
//   DownloadCoordinatorEngineProgressive.cpp  the road of a file download
//   DownloadCoordinatorEngineTransfer.cpp     dispatch and transfer callbacks
//   DownloadCoordinatorEngineOutcomes.cpp     how a download ends
//   DownloadCoordinatorEnginePauseResume.cpp  pause, resume and cancel
//   DownloadCoordinatorEngineRemoval.cpp      removal of stored downloads
//   DownloadCoordinatorEngineMerge.cpp        merge of download locations
//   DownloadCoordinatorEngineConfig.cpp       configuration updates
//   DownloadCoordinatorEngineLicense.cpp      licence refresh, eligibility check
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
#include "downloads/ScopedTimer.h"
#include "engine/PlaybackEngine.h"
#include "network/NetworkStatus.h"
#include "storage/DownloadCoordinatorConfigSetEvent.h"
#include "storage/DownloadStorage.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace plenkor {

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

std::chrono::steady_clock::time_point DownloadCoordinatorEngine::now() const { return mClock(); }

// ---------------------------------------------------------------------------
// Queries

bool DownloadCoordinatorEngine::isOnWifi() const {
  return NetworkStatus::getNetworkSource() == "WIFI";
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
// Listener calls and posting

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

void DownloadCoordinatorEngine::postWeakly(std::function<void(DownloadCoordinatorEngine&)> call) {
  weakIoPoster()(std::move(call));
}

DownloadCoordinatorEngine::WeakIoPoster DownloadCoordinatorEngine::weakIoPoster() {
  std::weak_ptr<DownloadCoordinatorEngine> weak = shared_from_this();
  return [weak](std::function<void(DownloadCoordinatorEngine&)> call) {
    Dispatcher::post(Dispatcher::kIOThread, [weak, call = std::move(call)] {
      if (auto engine = weak.lock()) call(*engine);
    });
  };
}

}  // namespace plenkor
