// The engine behind the Player interface: its construction, which wires its
// jobs to each other, its destruction, init (which starts the services in
// their order and builds the pipeline) and the download coordinator it hands
// out. PlaybackEngineOperations.cpp hands the other Player operations to the
// jobs: EngineCommands, EngineSettings, EngineServices, PipelineReset,
// EngineShutdown and ListenerRelay; EnginePipeline holds the pipeline,
// EngineEvents the subscriptions, EngineLiveness the lifetime lock, and
// core/HostCallDeferral.cpp defers the host calls the handlers make.
#include "engine/PlaybackEngine.h"

#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/EngineVersion.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "drm/DRMSessionFactory.h"
#include "engine/DownloadCoordinatorSlot.h"
#include "engine/EngineCommands.h"
#include "engine/EngineEvents.h"
#include "engine/EngineLiveness.h"
#include "engine/EnginePipeline.h"
#include "engine/EngineServices.h"
#include "engine/EngineSettings.h"
#include "engine/EngineShutdown.h"
#include "engine/ListenerRelay.h"
#include "engine/MetricsAggregator.h"
#include "engine/PipelineReset.h"
#include "engine/PlaybackEngineInternal.h"
#include "formats/PeriodicManifestRefresher.h"
#include "services/Authenticator.h"
#include "services/CustomerSubscription.h"
#include "services/SondrelLocatorService.h"

#include <libxml/parser.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace plenkor {

using namespace engine_internal;

// ---------------------------------------------------------------------------
// Construction, pools, init

PlaybackEngine::PlaybackEngine(std::shared_ptr<PlaybackListener> playbackListener,
                               std::shared_ptr<LoggingListener> loggingListener,
                               std::shared_ptr<MetricsListener> metricsListener,
                               std::shared_ptr<AuthenticationListener> authenticationListener,
                               std::shared_ptr<ConcurrencyListener> concurrencyListener,
                               std::shared_ptr<NetworkStatusProvider> networkStatusProvider,
                               std::shared_ptr<AudioOutputFormatProvider> outputFormatProvider,
                               const std::shared_ptr<PlatformThreadFactory>& threadFactory,
                               std::shared_ptr<AudioDriver> audioDriver)
    : mPipeline(std::make_unique<EnginePipeline>(std::move(audioDriver),
                                                 [this](std::function<void()> task) {
                                                   mLiveness->post(Dispatcher::kMainThread,
                                                                   std::move(task));
                                                 })),
      mServices(std::make_unique<EngineServices>(std::move(loggingListener),
                                                 std::move(networkStatusProvider),
                                                 std::move(authenticationListener))),
      mRelay(std::make_unique<ListenerRelay>(playbackListener, std::move(metricsListener),
                                             std::move(concurrencyListener))),
      mSettings(std::make_unique<EngineSettings>(*mPipeline, *mRelay)),
      mOutputFormatProvider(std::move(outputFormatProvider)),
      mReset(std::make_unique<PipelineReset>(
          [this] { mPipeline->post([](AudioPipeline& pipeline) { pipeline.reset(); }); })),
      mLiveness(std::make_unique<EngineLiveness>()),
      mDownloads(std::make_unique<DownloadCoordinatorSlot>()),
      mShutdown(
          std::make_unique<EngineShutdown>(*mPipeline, *mReset, *mServices, *mDownloads,
                                           // Shutdown runs its steps under the lifecycle lock.
                                           [this]() PLENKOR_REQUIRES(mLifecycleMutex) {
                                             mEvents->drop();
                                             mMetricsAggregator.reset();
                                           })) {
  // Declared before the jobs they reach, so that they go after them: made
  // once those are in place.
  mCommands = std::make_unique<EngineCommands>(*mPipeline, *mRelay, *mLiveness,
                                               std::move(playbackListener));
  mEvents = std::make_unique<EngineEvents>(*mPipeline, *mRelay, *mReset, *mCommands, *mLiveness);
  answerFrom(*mSettings, *mRelay);
  Dispatcher::initialize();
  EngineServices::createThreadPools(
      threadFactory,
      [this, liveness = *mLiveness](const std::string& what, const std::string& poolName) {
        liveness.run([&] { mEvents->onThreadException(what, poolName); });
      });
  Log::instance();
  // The DASH manifest parser uses libxml2; its global state is made once here.
  xmlInitParser();
}

PlaybackEngine::~PlaybackEngine() {
  // Without this the pools, and every service init started, would outlive
  // the engine.
  if (!mShutdown->hasRun()) shutdown(false);
  // From here on, handlers and tasks that outlive the engine do nothing.
  mLiveness->end();
  // The host's logging listener is not kept alive by a logger that outlives
  // the engine.
  mServices->disconnectLoggingListener();
}

EngineError PlaybackEngine::init(const PlayerConfig& config, const ClientInfo& clientInfo,
                                 int32_t equalizerBandLayout) {
  MutexLock lock(mLifecycleMutex);
  // A second init would delete the pipeline that the driver may still render
  // from, and connect the logging listener twice; after shutdown the pools
  // it needs are gone.
  if (mInitFailed) {
    ENGINE_LOG(error) << "Player init failed before; init refused: shut this player down and "
                         "make a new one";
    return engineError(Error::kInvalidConfiguration);
  }
  if (mPipeline->isInitialized() || mPipeline->current() || mShutdown->hasRun()) {
    ENGINE_LOG(error) << "Player already initialized; init refused";
    return engineError(Error::kInvalidConfiguration);
  }
  const EngineError result = initLocked(config, clientInfo, equalizerBandLayout);
  mInitFailed = result.code != EngineError::kNoError;
  return result;
}

EngineError PlaybackEngine::initLocked(const PlayerConfig& config, const ClientInfo& clientInfo,
                                       int32_t equalizerBandLayout) {
  Broker::initialize();
  mServices->connectLoggingListener();

  if (!EngineServices::excludeInputPathsFromBackup(config)) {
    ENGINE_LOG(error) << "Failed to exclude input paths from Backup";
    return engineError(Error::kInvalidConfiguration);
  }

  mMetricsAggregator = MetricsAggregator::create();

  Config::initialize();
  const VexlConfig& vexl = config.vexlConfig;
  const ServiceEndpoints endpoints(vexl.customerId, vexl.deviceTypeId, vexl.deviceId,
                                   vexl.marketplaceId, vexl.musicTerritory, vexl.appVersion,
                                   vexl.flag);
  if (!SondrelLocatorService::isConfigValid(endpoints)) {
    return engineError(Error::kInvalidConfiguration);
  }
  const EngineError vexlResult = EngineServices::startConfiguration(config, clientInfo, endpoints);

  mManifestRefresher = std::make_unique<PeriodicManifestRefresher>();

  Authenticator::initialize();

  mServices->startNetworkStatus();

  // Subscribed before init returns: made in a task of the callback pool, the
  // subscriptions could come after the host's first play, and the events of
  // that play (a track that fails at once, for one) would never reach it.
  mEvents->subscribeAll();

  EngineServices::startCustomerServices(config);
  mCommands->registerCustomerCallbacks();

  AudioPipeline& pipeline = mPipeline->create(equalizerBandLayout);
  const Error driverResult = mPipeline->initializeDriver(pipeline, mOutputFormatProvider);
  if (driverResult.isError()) {
    ENGINE_LOG(error) << (driverResult == Error::kAudioDeviceUnavailable
                              ? "No audio output can be opened"
                              : "The audio output fails as it is set up")
                      << "; the engine does not start";
    return EngineError::fromError(driverResult);
  }

  mQueueSizeHint = settings::kPlaybackEngineQueueSizeHint.get();
  mRelay->connectPipelineSignals(pipeline);

  if (config.drmFolder) {
    DRMSessionFactory::init(std::filesystem::path(*config.drmFolder), endpoints.deviceTypeId);
  }

  if (vexlResult.code == EngineError::kUnknownMarketplace) {
    ENGINE_LOG(info) << "Ignoring unknown marketplace error";
  }

  ENGINE_LOG(info) << "Loading customer info data";
  CustomerSubscription::load();

  ENGINE_LOG(info) << "Sondrel Playback version " << kEngineVersion << " initialized";
  mPipeline->markInitialized();
  return engineError(Error::kNoError);
}

// ---------------------------------------------------------------------------
// The download coordinator, made on the host's first ask and kept

std::shared_ptr<DownloadCoordinator> PlaybackEngine::createDownloadCoordinator(
    const DownloadCoordinatorConfig& config,
    const std::shared_ptr<DownloadCoordinatorListener>& listener) {
  if (!mPipeline->isInitialized()) return nullptr;
  return mDownloads->obtain(config, listener);
}

const EnginePipeline& PlaybackEngine::pipeline() const { return *mPipeline; }

const EngineServices& PlaybackEngine::services() const { return *mServices; }

}  // namespace plenkor
