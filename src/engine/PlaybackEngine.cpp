#include "engine/PlaybackEngine.h"

#include "audio/AudioDriver.h"
#include "audio/AudioOutputFormatProvider.h"
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/EngineVersion.h"
#include "core/Log.h"
#include "core/MessageLoggedSignal.h"
#include "core/PlatformThreadFactory.h"
#include "drm/DRMSessionFactory.h"
#include "engine/UnhandledException.h"
#include "formats/PeriodicManifestRefresher.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsAggregator.h"
#include "network/Client.h"
#include "network/NetworkReachabilityNotifierImpl.h"
#include "network/NetworkStatus.h"
#include "services/Authenticator.h"
#include "services/BackupExclusion.h"
#include "services/CustomerSubscription.h"

#include <plenkor/AuthenticationListener.h>
#include <plenkor/ConcurrencyListener.h>
#include <plenkor/LoggingListener.h>
#include <plenkor/MetricsListener.h>
#include <plenkor/NetworkStatusProvider.h>
#include <plenkor/PlaybackListener.h>

#include <libxml/parser.h>

#include <exception>
#include <filesystem>
#include <utility>

namespace plenkor {

struct PlaybackEngine::Liveness {
  std::mutex mutex;
  PlaybackEngine* engine;
};

PlaybackEngine::PlaybackEngine(std::shared_ptr<PlaybackListener> playbackListener,
                               std::shared_ptr<LoggingListener> loggingListener,
                               std::shared_ptr<MetricsListener> metricsListener,
                               std::shared_ptr<AuthenticationListener> authenticationListener,
                               std::shared_ptr<ConcurrencyListener> concurrencyListener,
                               std::shared_ptr<NetworkStatusProvider> networkStatusProvider,
                               std::shared_ptr<AudioOutputFormatProvider> outputFormatProvider,
                               const std::shared_ptr<PlatformThreadFactory>& threadFactory,
                               std::shared_ptr<AudioDriver> audioDriver)
    : mAudioDriver(std::move(audioDriver)),
      mPlaybackListener(std::move(playbackListener)),
      mLoggingListener(std::move(loggingListener)),
      mMetricsListener(std::move(metricsListener)),
      mNetworkStatusProvider(std::move(networkStatusProvider)),
      mConcurrencyListener(std::move(concurrencyListener)),
      mAuthenticationListener(std::move(authenticationListener)),
      mOutputFormatProvider(std::move(outputFormatProvider)),
      mLiveness(std::make_shared<Liveness>()) {
  mLiveness->engine = this;
  Dispatcher::initialize();
  createThreadPools(threadFactory);
  Log::instance();
  // The DASH manifest parser uses libxml2; its global state is made once here.
  xmlInitParser();
}

PlaybackEngine::~PlaybackEngine() {
  {
    // From here on, handlers and tasks that outlive the engine do nothing.
    std::lock_guard<std::mutex> lock(mLiveness->mutex);
    mLiveness->engine = nullptr;
  }
  // The host's logging listener is not kept alive by a logger that outlives
  // the engine.
  mLoggingConnection.disconnect();
}

void PlaybackEngine::createThreadPools(const std::shared_ptr<PlatformThreadFactory>& threadFactory) {
  const std::pair<Dispatcher::PoolType, const char*> pools[] = {
      {Dispatcher::kMainThread, "kMainThread"},
      {Dispatcher::kIOThread, "kIOThread"},
      {Dispatcher::kApplicationCallbackThread, "kApplicationCallbackThread"},
      {Dispatcher::kDRMThread, "kDrmCallbackThread"},
  };
  for (const auto& [type, name] : pools) {
    Dispatcher::createPool(type, threadFactory,
                           [liveness = mLiveness, poolName = std::string(name)](
                               const std::string& what) {
                             withEngine(liveness, [&](PlaybackEngine& engine) {
                               engine.onThreadException(what, poolName);
                             });
                           });
  }
}

void PlaybackEngine::withEngine(const std::shared_ptr<Liveness>& liveness,
                                const std::function<void(PlaybackEngine&)>& fn) {
  std::lock_guard<std::mutex> lock(liveness->mutex);
  if (liveness->engine != nullptr) fn(*liveness->engine);
}

void PlaybackEngine::onThreadException(const std::string& what, const std::string& poolName) {
  ENGINE_LOG(error) << "Exception on thread " << poolName << ": " << what;
  Metrics::report(UnhandledException(what, poolName));
  postStop(AudioPipeline::kTrackFailed);
}

void PlaybackEngine::postStop(AudioPipeline::TerminationReason reason) {
  Dispatcher::post(Dispatcher::kMainThread, [liveness = mLiveness, reason] {
    withEngine(liveness, [reason](PlaybackEngine& engine) {
      // Before init there is no pipeline to stop.
      if (engine.checkInitialized()) engine.mAudioPipeline->stopPipeline(reason);
    });
  });
}

bool PlaybackEngine::checkInitialized() const {
  // The flag is set last, after the pipeline; reading it first makes the
  // pipeline visible to the reader.
  return mInitialized.load(std::memory_order_acquire) && mAudioPipeline && mAudioDriver;
}

EngineError PlaybackEngine::init(const PlayerConfig& config, const ClientInfo& clientInfo,
                                 int32_t equalizerBandLayout) {
  std::lock_guard<std::mutex> lock(mLifecycleMutex);
  // A second init would delete the pipeline that the driver may still render
  // from, and connect the logging listener twice.
  if (mInitialized.load() || mAudioPipeline) {
    ENGINE_LOG(error) << "Player already initialized; init refused";
    return EngineError::fromError(Error::kInvalidConfiguration);
  }
  return initLocked(config, clientInfo, equalizerBandLayout);
}

EngineError PlaybackEngine::initLocked(const PlayerConfig& config, const ClientInfo& clientInfo,
                                       int32_t equalizerBandLayout) {
  Broker::initialize();
  connectLoggingListener();

  if (!excludeInputPathsFromBackup(config)) {
    ENGINE_LOG(error) << "Failed to exclude input paths from Backup";
    return EngineError::fromError(Error::kInvalidConfiguration);
  }

  mMetricsAggregator = MetricsAggregator::create();

  Config::initialize();
  const VexlConfig& vexl = config.vexlConfig;
  const ServiceEndpoints endpoints(vexl.customerId, vexl.deviceTypeId, vexl.deviceId,
                                   vexl.marketplaceId, vexl.musicTerritory, vexl.appVersion,
                                   vexl.flag);
  if (endpoints.deviceTypeId.empty() || endpoints.deviceId.empty() ||
      endpoints.appVersion.empty()) {
    return EngineError::fromError(Error::kInvalidConfiguration);
  }
  // A missing or unreadable file leaves the compiled-in defaults; the store
  // logs why.
  Config::loadFromFile(config.configFilePath);
  Config::setStreamingConcurrencyCheck(config.streamingConcurrencyCheck);
  const EngineError vexlResult = EngineError::fromError(Config::setVexlConfig(endpoints));
  Config::setAuthStrategy(config.authStrategy);
  Http::Client::initializeDefault();
  Config::startConfigUpdater(clientInfo, endpoints);

  mManifestRefresher = std::make_unique<PeriodicManifestRefresher>();
  mManifestRefresher->start();

  Authenticator::initialize();

  NetworkStatus::initialize();
  NetworkStatus::setProvider(mNetworkStatusProvider);
  if (mNetworkStatusProvider) {
    mNetworkStatusProvider->startMonitoring(std::make_shared<NetworkReachabilityNotifierImpl>());
  }

  Dispatcher::post(Dispatcher::kApplicationCallbackThread, [liveness = mLiveness] {
    withEngine(liveness, [](PlaybackEngine& engine) { engine.subscribeEvents(); });
  });

  const std::filesystem::path storageFolder(config.storageFolder);
  Metrics::initialize(storageFolder);
  CustomerSubscription::initialize(storageFolder);
  registerCustomerCallbacks();

  mAudioPipeline = std::make_unique<AudioPipeline>(mAudioDriver, equalizerBandLayout);
  mAudioPipeline->init();

  const Error driverResult = mAudioDriver->initialize(mAudioPipeline.get(), mOutputFormatProvider);
  if (driverResult.isError()) {
    ENGINE_LOG(error) << "Could not initialize audio driver: " << driverResult.toString();
    return EngineError::fromError(driverResult);
  }

  mQueueSizeHint = settings::kPlaybackEngineQueueSizeHint.get();
  connectPipelineSignals();

  if (config.drmFolder) {
    DRMSessionFactory::init(std::filesystem::path(*config.drmFolder), endpoints.deviceTypeId,
                            endpoints.deviceId);
  }
  mDrmFolder = config.drmFolder;
  mStorageFolder = config.storageFolder;

  if (vexlResult.code == EngineError::kUnknownMarketplace) {
    ENGINE_LOG(info) << "Ignoring unknown marketplace error";
  }

  ENGINE_LOG(info) << "Loading customer info data";
  CustomerSubscription::load();

  ENGINE_LOG(info) << "Sondrel Playback version " << kEngineVersion << " initialized";
  mInitialized.store(true, std::memory_order_release);
  return EngineError::fromError(Error::kNoError);
}

void PlaybackEngine::connectLoggingListener() {
  std::shared_ptr<LoggingListener> listener = mLoggingListener;
  auto relay = Dispatcher::bindCallback(
      Dispatcher::kApplicationCallbackThread,
      [listener](int64_t timeMs, PlayerLogLevel level, const std::string& message,
                 const std::string& line) {
        // Dropped without a log line: a record about the failure would reach
        // the same listener again and loop.
        try {
          listener->logMessage(timeMs, level, message, line);
        } catch (...) {
        }
      });
  mLoggingConnection = Log::instance().messageLogged.connect(relay, boost::signals2::at_back);
}

bool PlaybackEngine::excludeInputPathsFromBackup(const PlayerConfig& config) const {
  if (!excludeFromBackup(config.configFilePath)) return false;
  if (!excludeFromBackup(config.backupExcludedPath)) return false;
  if (!excludeFromBackup(config.storageFolder)) return false;
  return !config.drmFolder || excludeFromBackup(*config.drmFolder);
}

void PlaybackEngine::registerCustomerCallbacks() {
  const auto onMain = [liveness = mLiveness](void (PlaybackEngine::*handler)()) {
    return Dispatcher::bindCallback(Dispatcher::kMainThread, [liveness, handler] {
      withEngine(liveness, [handler](PlaybackEngine& engine) { (engine.*handler)(); });
    });
  };
  CustomerSubscription::registerCustomerHomeCallback(onMain(&PlaybackEngine::onCustomerHomeUpdated));
  CustomerSubscription::registerCustomerInfoLoadedCallback(
      onMain(&PlaybackEngine::onCustomerInfoLoaded));
  CustomerSubscription::registerCustomerHomeSyncFailedCallback(Dispatcher::bindCallback(
      Dispatcher::kMainThread, [liveness = mLiveness](const Error& error) {
        withEngine(liveness,
                   [&error](PlaybackEngine& engine) { engine.onCustomerHomeSyncFailed(error); });
      }));
}

void PlaybackEngine::connectPipelineSignals() {
  // Not guarded: an exception from the host reaches the pool's handler.
  std::shared_ptr<PlaybackListener> listener = mPlaybackListener;
  mAudioPipeline->mProgressSignal.connect(
      Dispatcher::bindCallback(Dispatcher::kApplicationCallbackThread,
                               [listener](int32_t sequenceId, int64_t positionMs) {
                                 listener->playbackProgressed(sequenceId, positionMs);
                               }));
  mAudioPipeline->mMutedSignal.connect(Dispatcher::bindCallback(
      Dispatcher::kApplicationCallbackThread,
      [listener](bool muted) { listener->mutedChanged(muted); }));
}

void PlaybackEngine::subscribeEvents() {}

void PlaybackEngine::onCustomerHomeUpdated() {}

void PlaybackEngine::onCustomerInfoLoaded() {}

void PlaybackEngine::onCustomerHomeSyncFailed(const Error& /*error*/) {}

int32_t PlaybackEngine::getQueueSizeHint() { return mQueueSizeHint.load(); }

bool PlaybackEngine::isPaused() {
  if (!checkInitialized()) {
    reportNotInitialized();
    return true;
  }
  return !mAudioPipeline->isPlaying();
}

void PlaybackEngine::notifyClient(const std::function<void()>& call, const char* description) {
  try {
    call();
  } catch (...) {
    ENGINE_LOG(error) << description;
  }
}

void PlaybackEngine::reportNotInitialized() {
  if (!mPlaybackListener) return;
  const EngineError error = EngineError::fromError(Error::kEngineNotInitialized);
  notifyClient([&] { mPlaybackListener->trackPlaybackFailed(0, error); },
               "Caught exception from client callback: PlaybackListener::trackPlaybackFailed");
}

}  // namespace plenkor
