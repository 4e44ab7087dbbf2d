#include "engine/PlaybackEngine.h"

#include "audio/AudioPipelineEvents.h"
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "config/SettingsKeys.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/DispatcherPool.h"
#include "core/EngineVersion.h"
#include "core/EventDefinition.h"
#include "core/EventNames.h"
#include "core/Log.h"
#include "core/MessageLoggedSignal.h"
#include "core/MonotonicClock.h"
#include "core/PlatformThreadFactory.h"
#include "core/ThreadCheck.h"
#include "decode/AudioDriver.h"
#include "decode/AudioDriverEvents.h"
#include "decode/AudioOutputFormatProvider.h"
#include "decode/GainBounds.h"
#include "downloads/DownloadCoordinatorEngine.h"
#include "drm/DRMSessionFactory.h"
#include "engine/MetricsAggregator.h"
#include "engine/MetricsAggregatorEvents.h"
#include "engine/UnhandledException.h"
#include "formats/PeriodicManifestRefresher.h"
#include "metrics/Metrics.h"
#include "metrics/PlaybackFailureEvent.h"
#include "metrics/TrackInitFailedEvent.h"
#include "network/Client.h"
#include "network/NetworkReachabilityNotifierImpl.h"
#include "network/NetworkStatus.h"
#include "services/Authenticator.h"
#include "services/BackupExclusion.h"
#include "services/CustomerSubscription.h"
#include "services/KTQAuthStrategy.h"
#include "services/NevrinMetricsReporter.h"
#include "services/OauthStrategy.h"
#include "services/ScopedCleanse.h"
#include "services/SondrelLocatorService.h"
#include "storage/DownloadStorage.h"
#include "storage/PlayerAudioQualityNames.h"
#include "streaming/FragmentBufferSizeChangedEvent.h"
#include "streaming/PlayQueueEvents.h"
#include "streaming/StartHighSelector.h"
#include "tracks/TrackEvents.h"

#include <plenkor/AuthenticationListener.h>
#include <plenkor/ConcurrencyListener.h>
#include <plenkor/LoggingListener.h>
#include <plenkor/MetricsListener.h>
#include <plenkor/NetworkStatusProvider.h>
#include <plenkor/PlaybackListener.h>
#include <plenkor/StreamingStatusResponse.h>

#include <libxml/parser.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

namespace plenkor {

namespace {

constexpr const char* kCallbackThreadRule =
    "Callbacks to the app must happen on the application callback thread";

// "AudioPipeline.SeekFailed" has no publisher; the engine still hears it,
// with the failure's code.
using SeekFailedEvent = EventDefinition<EventNames::kAudioPipelineSeekFailed, Error::Code>;

std::string describeCall(const char* interfaceName, const char* method) {
  return std::string("Caught exception from client callback: ") + interfaceName + "::" + method;
}

PlaybackEngine::SteadyTime steadyNow() { return MonotonicClock::Clock::now(); }

EngineError engineError(Error::Code code) { return EngineError::fromError(Error(code)); }

// True when the pool exists and can still run a task.
bool poolRunning(Dispatcher::PoolType type) {
  try {
    return Dispatcher::getPool(type) != nullptr;
  } catch (const Dispatcher::InvalidThreadException&) {
    return false;
  }
}

// Shutdown waits this long in all for the engine's threads, of which the
// pipeline's reset may take the first part: a task that never returns (a
// host listener that blocks, a stuck read) must not hold the host's thread.
constexpr int64_t kShutdownWaitNanos = 900LL * 1000 * 1000;
constexpr int64_t kResetWaitNanos = 400LL * 1000 * 1000;

// True once every task posted to the pool before the call has run; false
// when the deadline (on MonotonicClock) came first.
bool drainPool(Dispatcher::PoolType type, int64_t deadline) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  Dispatcher::post(type, [done] { done->set_value(); });
  return finished.wait_until(MonotonicClock::toTimePoint(deadline)) == std::future_status::ready;
}

}  // namespace

struct PlaybackEngine::Liveness {
  // Shared while a handler or task uses the engine, exclusive while the
  // destructor ends it; never held while the host is called.
  std::shared_mutex mutex;
  PlaybackEngine* engine;
};

namespace {

// The host calls that the handler running on this thread has made, kept to
// be run once the engine's lifetime lock is released (null outside one).
thread_local std::vector<std::function<void()>>* tDeferredHostCalls = nullptr;

// Collects the host calls made while it lives.
class HostCallDeferral {
 public:
  explicit HostCallDeferral(std::vector<std::function<void()>>& calls)
      : mPrevious(tDeferredHostCalls) {
    tDeferredHostCalls = &calls;
  }
  ~HostCallDeferral() { tDeferredHostCalls = mPrevious; }
  HostCallDeferral(const HostCallDeferral&) = delete;
  HostCallDeferral& operator=(const HostCallDeferral&) = delete;

 private:
  std::vector<std::function<void()>>* mPrevious;
};

}  // namespace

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
  // Without this the pools, and every service init started, would outlive
  // the engine.
  if (!mShutDown.load()) shutdown(false);
  {
    // From here on, handlers and tasks that outlive the engine do nothing.
    std::unique_lock<std::shared_mutex> lock(mLiveness->mutex);
    mLiveness->engine = nullptr;
  }
  // The host's logging listener is not kept alive by a logger that outlives
  // the engine.
  mLoggingConnection.disconnect();
}

void PlaybackEngine::createThreadPools(
    const std::shared_ptr<PlatformThreadFactory>& threadFactory) {
  const std::pair<Dispatcher::PoolType, const char*> pools[] = {
      {Dispatcher::kMainThread, "kMainThread"},
      {Dispatcher::kIOThread, "kIOThread"},
      {Dispatcher::kApplicationCallbackThread, "kApplicationCallbackThread"},
      {Dispatcher::kDRMThread, "kDrmCallbackThread"},
  };
  for (const auto& [type, name] : pools) {
    Dispatcher::createPool(
        type, threadFactory,
        [liveness = mLiveness, poolName = std::string(name)](const std::string& what) {
          withEngine(liveness,
                     [&](PlaybackEngine& engine) { engine.onThreadException(what, poolName); });
        });
  }
}

void PlaybackEngine::withEngine(const std::shared_ptr<Liveness>& liveness,
                                const std::function<void(PlaybackEngine&)>& fn) {
  // The host is called after the lock is released: a slow listener then
  // holds up only its own pool, and a host that drops its last Player from
  // a listener does not wait for a lock its own thread holds.
  std::vector<std::function<void()>> hostCalls;
  {
    std::shared_lock<std::shared_mutex> lock(liveness->mutex);
    if (liveness->engine == nullptr) return;
    HostCallDeferral deferral(hostCalls);
    fn(*liveness->engine);
  }
  for (const std::function<void()>& call : hostCalls) call();
}

void PlaybackEngine::destroy(PlaybackEngine* engine) {
  if (Dispatcher::currentPoolType() == Dispatcher::kUntrackedThread) {
    delete engine;
    return;
  }
  // Shutdown waits for the engine's pools and joins them, so it cannot run
  // on one of them: the engine goes down on a thread of its own, once the
  // current task (the listener call that let go of the player) has ended.
  ENGINE_LOG(error) << "Player released on the engine's thread "
                    << Dispatcher::poolTypeName(Dispatcher::currentPoolType())
                    << "; shutting it down on a thread of its own";
  std::thread([engine] { delete engine; }).detach();
}

void PlaybackEngine::postToEngine(Dispatcher::PoolType pool,
                                  std::function<void(PlaybackEngine&)> fn) {
  Dispatcher::post(pool, [liveness = mLiveness, fn = std::move(fn)] { withEngine(liveness, fn); });
}

void PlaybackEngine::postToPipeline(std::function<void(AudioPipeline&)> fn) {
  postToEngine(Dispatcher::kMainThread, [fn = std::move(fn)](PlaybackEngine& engine) {
    // The pipeline is read when the task runs: one deleted meanwhile is not
    // reached.
    if (engine.mAudioPipeline) fn(*engine.mAudioPipeline);
  });
}

void PlaybackEngine::onThreadException(const std::string& what, const std::string& poolName) {
  ENGINE_LOG(error) << "Exception on thread " << poolName << ": " << what;
  Metrics::report(UnhandledException(what, poolName));
  postStop(AudioPipeline::kTrackFailed);
}

void PlaybackEngine::postStop(AudioPipeline::TerminationReason reason) {
  postToEngine(Dispatcher::kMainThread, [reason](PlaybackEngine& engine) {
    // Before init there is no pipeline to stop.
    if (engine.checkInitialized()) engine.mAudioPipeline->stopPipeline(reason);
  });
}

void PlaybackEngine::postPlay(SteadyTime requestTime, AudioPipeline::InitiationReason reason) {
  postToPipeline(
      [requestTime, reason](AudioPipeline& pipeline) { pipeline.play(requestTime, reason); });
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
  // from, and connect the logging listener twice; after shutdown the pools
  // it needs are gone.
  if (mInitialized.load() || mAudioPipeline || mShutDown.load()) {
    ENGINE_LOG(error) << "Player already initialized; init refused";
    return engineError(Error::kInvalidConfiguration);
  }
  return initLocked(config, clientInfo, equalizerBandLayout);
}

EngineError PlaybackEngine::initLocked(const PlayerConfig& config, const ClientInfo& clientInfo,
                                       int32_t equalizerBandLayout) {
  Broker::initialize();
  connectLoggingListener();

  if (!excludeInputPathsFromBackup(config)) {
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
  // A missing or unreadable file leaves the compiled-in defaults; the store
  // logs why.
  Config::loadFromFile(config.configFilePath);
  Config::setStreamingConcurrencyCheck(config.streamingConcurrencyCheck);
  const EngineError vexlResult = EngineError::fromError(Config::setVexlConfig(endpoints));
  Config::setAuthStrategy(config.authStrategy);
  Http::Client::initializeDefault();
  Config::startConfigUpdater(clientInfo, endpoints);

  mManifestRefresher = std::make_unique<PeriodicManifestRefresher>();

  Authenticator::initialize();

  NetworkStatus::initialize();
  NetworkStatus::setProvider(mNetworkStatusProvider);
  if (mNetworkStatusProvider) {
    mNetworkStatusProvider->startMonitoring(std::make_shared<NetworkReachabilityNotifierImpl>());
  }

  // Subscribed before init returns: made in a task of the callback pool, the
  // subscriptions could come after the host's first play, and the events of
  // that play (a track that fails at once, for one) would never reach it.
  subscribeEvents();

  const std::filesystem::path storageFolder(config.storageFolder);
  Metrics::initialize(storageFolder, [](const std::filesystem::path& folder) {
    return std::make_shared<NevrinMetricsReporter>(folder);
  });
  CustomerSubscription::initialize(storageFolder);
  registerCustomerCallbacks();

  auto pipeline = std::make_unique<AudioPipeline>(mAudioDriver, equalizerBandLayout);
  pipeline->init();
  {
    std::unique_lock<std::shared_mutex> pipelineLock(mPipelineMutex);
    mAudioPipeline = std::move(pipeline);
  }

  const Error driverResult = mAudioDriver->initialize(mAudioPipeline.get(), mOutputFormatProvider);
  if (driverResult.isError()) {
    ENGINE_LOG(error) << "Could not initialize audio driver: " << driverResult.toString();
    return EngineError::fromError(driverResult);
  }

  mQueueSizeHint = settings::kPlaybackEngineQueueSizeHint.get();
  connectPipelineSignals();

  if (config.drmFolder) {
    DRMSessionFactory::init(std::filesystem::path(*config.drmFolder), endpoints.deviceTypeId);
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
  return engineError(Error::kNoError);
}

void PlaybackEngine::connectLoggingListener() {
  std::shared_ptr<LoggingListener> listener = mLoggingListener;
  auto relay =
      Dispatcher::bindCallback(Dispatcher::kApplicationCallbackThread,
                               [listener](int64_t timeMs, PlayerLogLevel level,
                                          const std::string& message, const std::string& line) {
                                 // Dropped without a log line: a record about the failure would
                                 // reach the same listener again and loop.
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
  CustomerSubscription::registerCustomerHomeCallback(
      onMain(&PlaybackEngine::onCustomerHomeUpdated));
  CustomerSubscription::registerCustomerInfoLoadedCallback(
      onMain(&PlaybackEngine::onCustomerInfoLoaded));
  CustomerSubscription::registerCustomerHomeSyncFailedCallback(
      Dispatcher::bindCallback(Dispatcher::kMainThread, [liveness = mLiveness](const Error& error) {
        withEngine(liveness,
                   [&error](PlaybackEngine& engine) { engine.onCustomerHomeSyncFailed(error); });
      }));
}

void PlaybackEngine::connectPipelineSignals() {
  // Not guarded: an exception from the host reaches the pool's handler.
  std::shared_ptr<PlaybackListener> listener = mPlaybackListener;
  mAudioPipeline->mProgressSignal.connect(Dispatcher::bindCallback(
      Dispatcher::kApplicationCallbackThread, [listener](int32_t sequenceId, int64_t positionMs) {
        listener->playbackProgressed(sequenceId, positionMs);
      }));
  mAudioPipeline->mMutedSignal.connect(
      Dispatcher::bindCallback(Dispatcher::kApplicationCallbackThread,
                               [listener](bool muted) { listener->mutedChanged(muted); }));
}

// ---------------------------------------------------------------------------
// The guard and the not-initialised report

void PlaybackEngine::notifyClient(const std::function<void()>& call,
                                  const std::string& description) {
  if (tDeferredHostCalls != nullptr) {
    // Inside a handler: made once the handler has let go of the engine.
    tDeferredHostCalls->push_back([call, description] {
      std::vector<std::function<void()>>* const deferred = tDeferredHostCalls;
      tDeferredHostCalls = nullptr;
      notifyClient(call, description);
      tDeferredHostCalls = deferred;
    });
    return;
  }
  try {
    // An empty call throws std::bad_function_call, a standard exception.
    call();
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "Caught exception: " << e.what() << ", message: " << description;
  } catch (...) {
    ENGINE_LOG(error) << description;
  }
}

void PlaybackEngine::notifyPlayback(const char* method,
                                    const std::function<void(PlaybackListener&)>& call) {
  // Copies: the call may be made after this handler has returned.
  std::shared_ptr<PlaybackListener> listener = mPlaybackListener;
  notifyClient([listener, call] { call(*listener); }, describeCall("PlaybackListener", method));
}

void PlaybackEngine::reportNotInitialized() {
  const EngineError error = engineError(Error::kEngineNotInitialized);
  notifyPlayback("trackPlaybackFailed",
                 [error](PlaybackListener& listener) { listener.trackPlaybackFailed(0, error); });
}

template <typename T, typename F>
T PlaybackEngine::queryPipeline(T fallback, F fn) {
  {
    std::shared_lock<std::shared_mutex> lock(mPipelineMutex);
    if (checkInitialized()) return fn(*mAudioPipeline);
  }
  // Outside the lock: the host may call the engine again from the report.
  reportNotInitialized();
  return fallback;
}

template <typename F>
void PlaybackEngine::withInitializedPipeline(F fn) {
  queryPipeline<bool>(false, [&fn](AudioPipeline& pipeline) {
    fn(pipeline);
    return true;
  });
}

void PlaybackEngine::postSetting(std::function<void(AudioPipeline&)> fn) {
  withInitializedPipeline([this, &fn](AudioPipeline&) { postToPipeline(std::move(fn)); });
}

// ---------------------------------------------------------------------------
// Playback commands and deferred actions

TrackListResult PlaybackEngine::play(const std::vector<std::string>& tracks) {
  return acceptTrackList(tracks, PendingAction::kPlay);
}

TrackListResult PlaybackEngine::prebuffer(const std::vector<std::string>& tracks) {
  return acceptTrackList(tracks, PendingAction::kPrebuffer);
}

TrackListResult PlaybackEngine::acceptTrackList(const std::vector<std::string>& tracks,
                                                PendingAction::Kind kind) {
  if (!checkInitialized()) {
    reportNotInitialized();
    return {engineError(Error::kEngineNotInitialized), {}};
  }
  if (kind == PendingAction::kPlay && tracks.empty()) return {engineError(Error::kNoError), {}};

  std::vector<TrackURI> uris;
  TrackURI::fromStrings(tracks, uris);
  if (!validateTrackUris(uris)) return {engineError(Error::kUnsupportedUri), {}};
  const SteadyTime requestTime = steadyNow();

  if (isCustomerHomePending()) {
    ENGINE_LOG(info) << (kind == PendingAction::kPlay
                             ? "Customer home sync pending. Deferring play action."
                             : "Customer home sync pending. Deferring prebuffer action.");
    PendingAction action;
    action.kind = kind;
    action.tracks = uris;
    action.requestTime = requestTime;
    postToEngine(Dispatcher::kMainThread, [action = std::move(action)](PlaybackEngine& engine) {
      engine.storePendingAction(action);
    });
  } else {
    postToPipeline([kind, uris, requestTime](AudioPipeline& pipeline) {
      if (kind == PendingAction::kPlay) {
        pipeline.startPipeline(uris, requestTime);
      } else {
        pipeline.prebuffer(uris, requestTime);
      }
    });
  }

  TrackListResult result{engineError(Error::kNoError), {}};
  for (const TrackURI& uri : uris) result.entries.emplace_back(uri);
  return result;
}

TrackListResult PlaybackEngine::enqueue(const SequenceEntry& anchor,
                                        const std::vector<std::string>& tracks) {
  if (!checkInitialized()) {
    reportNotInitialized();
    return {engineError(Error::kEngineNotInitialized), {}};
  }
  std::vector<TrackURI> uris;
  TrackURI::fromStrings(tracks, uris);
  if (!validateTrackUris(uris)) return {engineError(Error::kUnsupportedUri), {}};

  if (isCustomerHomePending()) {
    ENGINE_LOG(info) << "Customer home sync pending. Deferring enqueue action for anchor: "
                     << anchor.sequenceId;
    postToEngine(Dispatcher::kMainThread,
                 [action = EnqueueAction{anchor, uris}](PlaybackEngine& engine) {
                   engine.storeDeferredEnqueue(action);
                 });
  } else {
    postToPipeline([anchor, uris](AudioPipeline& pipeline) {
      pipeline.enqueue(TrackURI::fromSequenceEntry(anchor), uris);
    });
  }

  TrackListResult result{engineError(Error::kNoError), {}};
  for (const TrackURI& uri : uris) result.entries.emplace_back(uri);
  return result;
}

bool PlaybackEngine::validateTrackUris(const std::vector<TrackURI>& uris) const {
  for (const TrackURI& uri : uris) {
    if (!uri.isValid()) {
      ENGINE_LOG(error) << "Track URI: " << uri.toString() << " is not a valid track uri";
      return false;
    }
  }
  return true;
}

bool PlaybackEngine::isCustomerHomePending() const {
  const ServiceEndpoints endpoints = Config::getEndpoints();
  return endpoints.marketplaceId.empty() || endpoints.customerId.empty() ||
         endpoints.musicTerritory.empty();
}

void PlaybackEngine::skipToTrack(const SequenceEntry& target) {
  if (!checkInitialized()) {
    reportNotInitialized();
    return;
  }
  postToPipeline([target](AudioPipeline& pipeline) {
    pipeline.skipToTrack(TrackURI::fromSequenceEntry(target));
  });
}

void PlaybackEngine::seek(const SequenceEntry& target, int64_t positionMs) {
  if (!checkInitialized()) {
    reportNotInitialized();
    return;
  }
  const SteadyTime requestTime = steadyNow();
  postToPipeline([target, positionMs, requestTime](AudioPipeline& pipeline) {
    pipeline.seek(TrackURI::fromSequenceEntry(target), positionMs, requestTime);
  });
}

EngineError PlaybackEngine::setPaused(bool paused) {
  {
    std::shared_lock<std::shared_mutex> lock(mPipelineMutex);
    if (!mAudioPipeline) return engineError(Error::kEngineNotInitialized);
  }
  if (paused) {
    postStop(AudioPipeline::kUserPaused);
  } else {
    postPlay(steadyNow(), AudioPipeline::kUserRequested);
  }
  return engineError(Error::kNoError);
}

void PlaybackEngine::storePendingAction(PendingAction action) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Pending action updates must happen on the main thread");
  // A newer request replaces the older one together with the enqueues kept
  // behind it.
  mPendingAction = std::move(action);
  warnIfHomeCannotBeAskedFor();
  CustomerSubscription::syncCustomerHome();
}

void PlaybackEngine::storeDeferredEnqueue(EnqueueAction action) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Enqueue action updates must happen on the main thread");
  if (!mPendingAction) {
    ENGINE_LOG(warning) << "Received deferred enqueue action with no pending playback action.";
    return;
  }
  mPendingAction->enqueueActions.push_back(std::move(action));
  warnIfHomeCannotBeAskedFor();
  CustomerSubscription::syncCustomerHome();
}

void PlaybackEngine::warnIfHomeCannotBeAskedFor() const {
  // Without credentials the account service cannot be asked, so the kept
  // commands wait until the host installs them: say so, or a host would
  // see nothing play and no reason.
  if (Authenticator::hasCredentials()) return;
  ENGINE_LOG(warning) << "Deferred command waits: the customer home (customer id, marketplace, "
                         "territory) is missing and no credentials are installed to ask the "
                         "account service for it";
}

void PlaybackEngine::onCustomerHomeUpdated() {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Pendings actions must be modified on the main thread");
  if (!mPendingAction || !mAudioPipeline) return;
  ENGINE_LOG(info) << "Customer Home updated. Executing deferred playback actions.";
  PendingAction action = std::move(*mPendingAction);
  mPendingAction.reset();
  AudioPipeline& pipeline = *mAudioPipeline;
  if (action.kind == PendingAction::kPlay) {
    pipeline.startPipeline(action.tracks, action.requestTime);
  } else if (action.kind == PendingAction::kPrebuffer) {
    pipeline.prebuffer(action.tracks, action.requestTime);
  }
  for (const EnqueueAction& enqueue : action.enqueueActions) {
    pipeline.enqueue(TrackURI::fromSequenceEntry(enqueue.anchor), enqueue.tracks);
  }
}

void PlaybackEngine::onCustomerInfoLoaded() {
  ENGINE_LOG(info) << "Customer info has been loaded";
  CustomerSubscription::syncCustomerHome();
}

void PlaybackEngine::onCustomerHomeSyncFailed(const Error& error) {
  if (!mPendingAction) return;
  ENGINE_LOG(error) << "Customer home sync failed with error: " << error.toString()
                    << ". Unable to execute play/prebuffer request";
  // A deferred prebuffer of no tracks has no track to name: 0, the id of no
  // track.
  const int32_t firstId =
      mPendingAction->tracks.empty() ? 0 : mPendingAction->tracks.front().getSequenceId();
  mPendingAction.reset();
  // Not guarded: an exception from the host reaches the pool's handler.
  std::shared_ptr<PlaybackListener> listener = mPlaybackListener;
  Dispatcher::post(Dispatcher::kApplicationCallbackThread, [listener, firstId] {
    listener->trackInitFailed(firstId, engineError(Error::kEngineNotInitialized));
  });
}

// ---------------------------------------------------------------------------
// Settings and queries

double PlaybackEngine::getVolume() {
  return queryPipeline<double>(0.0, [](AudioPipeline& pipeline) { return pipeline.getVolume(); });
}

void PlaybackEngine::setVolume(double volume) {
  postSetting([volume](AudioPipeline& pipeline) { pipeline.setVolume(volume); });
}

int32_t PlaybackEngine::getQueueSizeHint() { return mQueueSizeHint.load(); }

int64_t PlaybackEngine::getPlaybackPosition() {
  return queryPipeline<int64_t>(0, [](AudioPipeline& pipeline) {
    return std::max<int64_t>(pipeline.getPlaybackPosition(), 0);
  });
}

bool PlaybackEngine::isPaused() {
  return queryPipeline<bool>(true, [](AudioPipeline& pipeline) { return !pipeline.isPlaying(); });
}

bool PlaybackEngine::getRangeFlag() {
  return queryPipeline<bool>(false,
                             [](AudioPipeline& pipeline) { return pipeline.getRangeFlag(); });
}

void PlaybackEngine::setRangeFlag(bool flag) {
  withInitializedPipeline([flag](AudioPipeline& pipeline) { pipeline.setRangeFlag(flag); });
}

int32_t PlaybackEngine::getCurrentTrackBitrate() {
  return queryPipeline<int32_t>(
      0, [](AudioPipeline& pipeline) { return pipeline.getCurrentTrackBitrate(); });
}

std::string PlaybackEngine::getVersion() { return kEngineVersion; }

int64_t PlaybackEngine::getDuration() {
  return queryPipeline<int64_t>(
      0, [](AudioPipeline& pipeline) { return pipeline.getCurrentTrackDuration(); });
}

std::optional<int64_t> PlaybackEngine::getCurrentLivePosition() {
  return queryPipeline<std::optional<int64_t>>(
      std::nullopt, [](AudioPipeline& pipeline) -> std::optional<int64_t> {
        const std::optional<int64_t> liveStart = pipeline.getCurrentLiveStreamInfo();
        if (!liveStart) return std::nullopt;
        return *liveStart + std::max<int64_t>(pipeline.getPlaybackPosition(), 0);
      });
}

std::optional<int64_t> PlaybackEngine::getCurrentLiveStreamInfo() {
  return queryPipeline<std::optional<int64_t>>(
      std::nullopt, [](AudioPipeline& pipeline) { return pipeline.getCurrentLiveStreamInfo(); });
}

PlayerLogLevel PlaybackEngine::getLogLevel() { return Log::instance().getLogLevel(); }

void PlaybackEngine::setLogLevel(PlayerLogLevel level) { Log::instance().setLogLevel(level); }

void PlaybackEngine::setQualitySetting(QualitySetting setting) {
  postSetting([setting](AudioPipeline& pipeline) { pipeline.setQualitySetting(setting); });
}

QualitySetting PlaybackEngine::getQualitySetting() {
  return queryPipeline<QualitySetting>(QualitySetting::kAdaptive, [](AudioPipeline& pipeline) {
    return pipeline.getQualitySetting();
  });
}

namespace {

// Before init and after shutdown there is no authenticator; the host's call
// must not end in our exception.
void installStrategy(std::unique_ptr<AuthStrategy> strategy) {
  try {
    Authenticator::setStrategy(std::move(strategy));
  } catch (const std::logic_error& e) {
    ENGINE_LOG(error) << e.what();
  }
}

}  // namespace

void PlaybackEngine::refreshCredentials() {
  ENGINE_LOG(info) << "Refreshing request signing credentials";
  // Asked for on the caller's thread without the guard: the host gets its
  // own exception back.
  std::unique_ptr<AuthStrategy> strategy;
  if (Config::getAuthStrategy() == 0) {
    strategy = std::make_unique<OauthStrategy>(mAuthenticationListener->getAccessToken());
  } else {
    std::string signingKey = mAuthenticationListener->getSigningKey();
    const ScopedCleanse wipe(signingKey);
    strategy = std::make_unique<KTQAuthStrategy>(mAuthenticationListener->getAccessToken(),
                                                 signingKey);
  }
  installStrategy(std::move(strategy));
}

void PlaybackEngine::clearCredentials() { installStrategy(nullptr); }


void PlaybackEngine::setProgressInterval(int64_t intervalMs) {
  postSetting([intervalMs](AudioPipeline& pipeline) { pipeline.setProgressInterval(intervalMs); });
}

void PlaybackEngine::terminateRemoteStreamAndPlay(const std::string& otherDeviceName) {
  if (!checkInitialized()) return;
  postToPipeline([otherDeviceName](AudioPipeline& pipeline) {
    pipeline.terminateRemoteStreamAndPlay(otherDeviceName);
  });
}

int64_t PlaybackEngine::getProgressInterval() {
  return queryPipeline<int64_t>(
      0, [](AudioPipeline& pipeline) { return pipeline.getProgressInterval(); });
}

void PlaybackEngine::setNetworkStallTimeout(int64_t timeoutMs) {
  postSetting([timeoutMs](AudioPipeline& pipeline) { pipeline.setNetworkStallTimeout(timeoutMs); });
}

bool PlaybackEngine::isMuted() {
  return queryPipeline<bool>(false, [](AudioPipeline& pipeline) { return pipeline.isMuted(); });
}

void PlaybackEngine::setMuted(bool muted) {
  postSetting([muted](AudioPipeline& pipeline) { pipeline.setMuted(muted); });
}

void PlaybackEngine::setStreamOnWifiOnly(bool wifiOnly) {
  postSetting([wifiOnly](AudioPipeline& pipeline) { pipeline.setStreamOnWifiOnly(wifiOnly); });
}

bool PlaybackEngine::isStreamOnWifiOnly() { return mStreamOnWifiOnly.load(); }

void PlaybackEngine::setOfflineMode(bool offline) {
  postSetting([offline](AudioPipeline& pipeline) { pipeline.setOfflineMode(offline); });
}

bool PlaybackEngine::isOfflineMode() { return mOfflineMode.load(); }

std::optional<EqualizerSettings> PlaybackEngine::getEqualizerSettings() {
  std::shared_lock<std::shared_mutex> lock(mPipelineMutex);
  if (!checkInitialized()) return std::nullopt;
  return mAudioPipeline->getEqualizerSettings();
}

void PlaybackEngine::setEqualizerSettings(const std::vector<EqualizerBandGain>& gains) {
  postSetting([gains](AudioPipeline& pipeline) { pipeline.setEqualizerSettings(gains); });
}

void PlaybackEngine::setLoudnessNormalization(bool enabled) {
  postSetting([enabled](AudioPipeline& pipeline) { pipeline.setLoudnessNormalization(enabled); });
}

bool PlaybackEngine::isLoudnessNormalizationEnabled() {
  return queryPipeline<bool>(
      false, [](AudioPipeline& pipeline) { return pipeline.isLoudnessNormalizationEnabled(); });
}

std::optional<FrequencySettings> PlaybackEngine::getBassGain() {
  std::shared_lock<std::shared_mutex> lock(mPipelineMutex);
  if (!checkInitialized()) return std::nullopt;
  return FrequencySettings(mAudioPipeline->getBassGain());
}

void PlaybackEngine::setBassGain(int16_t gain) {
  postSetting([gain](AudioPipeline& pipeline) {
    pipeline.setBassGain(static_cast<int16_t>(clampGain(gain)));
  });
}

std::optional<FrequencySettings> PlaybackEngine::getTrebleGain() {
  std::shared_lock<std::shared_mutex> lock(mPipelineMutex);
  if (!checkInitialized()) return std::nullopt;
  return FrequencySettings(mAudioPipeline->getTrebleGain());
}

void PlaybackEngine::setTrebleGain(int16_t gain) {
  postSetting([gain](AudioPipeline& pipeline) {
    pipeline.setTrebleGain(static_cast<int16_t>(clampGain(gain)));
  });
}

DeviceCapability PlaybackEngine::getDeviceCapability() {
  return getAudioAttributes().deviceCapability;
}

AudioAttributes PlaybackEngine::getAudioAttributes() {
  std::lock_guard<std::mutex> lock(mAttributesMutex);
  return mLastAudioAttributes;
}

void PlaybackEngine::setCustomerBenefits(int32_t first, int32_t second, int32_t third) {
  CustomerSubscription::setCustomerBenefits(first != 0, second != 0, third != 0);
}

std::shared_ptr<DownloadCoordinator> PlaybackEngine::createDownloadCoordinator(
    const DownloadCoordinatorConfig& config,
    const std::shared_ptr<DownloadCoordinatorListener>& listener) {
  if (!checkInitialized()) return nullptr;
  std::lock_guard<std::mutex> lock(mDownloadCoordinatorMutex);
  if (mDownloadCoordinator && !mDownloadCoordinator->isValid()) {
    DownloadStorage::shutdown();
    mDownloadCoordinator.reset();
  }
  if (!mDownloadCoordinator) {
    try {
      mDownloadCoordinator = DownloadCoordinatorEngine::create(listener, config);
    } catch (const std::exception& e) {
      ENGINE_LOG(error) << "Could not initialize the downloadCoordinatorEngine. Exception: "
                        << e.what();
      return nullptr;
    }
  }
  return mDownloadCoordinator;
}

// ---------------------------------------------------------------------------
// Reset and shutdown

void PlaybackEngine::reset() {
  if (!checkInitialized()) {
    reportNotInitialized();
    return;
  }
  requestReset();
}

void PlaybackEngine::requestReset() {
  bool idle = false;
  if (!mResetRunning.compare_exchange_strong(idle, true)) {
    ENGINE_LOG(debug) << "The reset function has already been called and we're waiting for it "
                         "finishes.";
    return;
  }
  postToPipeline([](AudioPipeline& pipeline) { pipeline.reset(); });
}

void PlaybackEngine::onAudioPipelineResetFinished(const AnyArgs&) {
  {
    std::lock_guard<std::mutex> lock(mResetMutex);
    mResetRunning = false;
    ENGINE_LOG(debug) << "In onAudioPipelineResetFinished function, status condition is notified.";
  }
  mResetFinished.notify_one();
}

bool PlaybackEngine::waitForReset(int64_t deadline) {
  // The reset runs on the main pool and its end is heard on the callback
  // pool; without both it would never be heard.
  if (!poolRunning(Dispatcher::kMainThread) ||
      !poolRunning(Dispatcher::kApplicationCallbackThread)) {
    mResetRunning = false;
    return true;
  }
  // The subscription to the reset's end was posted there by init; once the
  // pool has run what was queued before, it exists. A reset asked for
  // earlier has then run on the main pool and its end has been heard,
  // unless it ended before the subscription existed: such a mark would
  // never clear, so it is dropped.
  if (!drainPool(Dispatcher::kApplicationCallbackThread, deadline) ||
      !drainPool(Dispatcher::kMainThread, deadline) ||
      !drainPool(Dispatcher::kApplicationCallbackThread, deadline)) {
    ENGINE_LOG(error) << "The engine's threads are busy; shutting down without the pipeline reset";
    return false;
  }
  mResetRunning = false;

  std::unique_lock<std::mutex> lock(mResetMutex);
  requestReset();
  if (mResetRunning.load()) {
    ENGINE_LOG(debug) << "Waiting for the pipeline finished reset before continue resetting";
    if (!mResetFinished.wait_until(lock, MonotonicClock::toTimePoint(deadline),
                                   [this] { return !mResetRunning.load(); })) {
      ENGINE_LOG(error) << "The pipeline reset did not finish in time; shutting down without it";
      return false;
    }
  }
  return true;
}

void PlaybackEngine::shutdown(std::optional<bool> purgeCustomerData) {
  // Shutdown waits for the main and callback pools and then joins them: on
  // one of the engine's own threads it would wait for itself.
  if (Dispatcher::currentPoolType() != Dispatcher::kUntrackedThread) {
    ENGINE_LOG(error) << "Shutdown refused: called on the engine's thread "
                      << Dispatcher::poolTypeName(Dispatcher::currentPoolType())
                      << "; it must be called from a thread of the host";
    return;
  }
  std::lock_guard<std::mutex> lock(mLifecycleMutex);
  if (mShutDown.load()) return;
  shutdownLocked(purgeCustomerData);
}

void PlaybackEngine::shutdownLocked(std::optional<bool> purgeCustomerData) {
  // From here on the Player operations answer as before init.
  mInitialized.store(false);
  const int64_t started = MonotonicClock::now();
  const int64_t deadline = started + kShutdownWaitNanos;

  if (mAudioPipeline && waitForReset(started + kResetWaitNanos)) mAudioPipeline->stopStallTimer();

  if (purgeCustomerData.value_or(false)) {
    ENGINE_LOG(info) << "Purge customer data on shutdown is requested for this shutdown";
    this->purgeCustomerData();
  }

  DownloadStorage::shutdown();
  DRMSessionFactory::shutdown();
  const std::shared_ptr<Dispatcher::Pool> busyMainPool = destroyPools(deadline);
  Dispatcher::shutdown();
  Config::shutdown();
  Http::Client::shutdown();
  Metrics::shutdown();
  StartHighSelectorState::destroyInstance();
  CustomerSubscription::shutdown();
  Authenticator::shutdown();
  NetworkStatus::shutdown();

  mLoggingConnection.disconnect();
  mEventConnections.clear();
  mMetricsAggregator.reset();
  releaseAudioDriver();
  deleteAudioPipeline(busyMainPool);
  Broker::shutdown();
  xmlCleanupParser();
  mShutDown.store(true);
}

void PlaybackEngine::purgeCustomerData() {
  DRMSessionFactory::clearDrmData();
  CustomerSubscription::clear();
  std::shared_ptr<DownloadCoordinatorEngine> coordinator;
  {
    std::lock_guard<std::mutex> lock(mDownloadCoordinatorMutex);
    coordinator = mDownloadCoordinator;
  }
  if (coordinator) coordinator->removeAllDownloads(std::nullopt);
}

std::shared_ptr<Dispatcher::Pool> PlaybackEngine::destroyPools(int64_t deadline) {
  std::shared_ptr<Dispatcher::Pool> busyMainPool;
  for (Dispatcher::PoolType type :
       {Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread,
        Dispatcher::kDRMThread}) {
    std::shared_ptr<Dispatcher::Pool> pool = Dispatcher::extractPool(type);
    if (pool && !pool->stopBy(deadline) && type == Dispatcher::kMainThread) busyMainPool = pool;
  }
  return busyMainPool;
}

void PlaybackEngine::releaseAudioDriver() {
  if (!mAudioDriver) return;
  mAudioDriver->stop();
  mAudioDriver.reset();
}

void PlaybackEngine::deleteAudioPipeline(const std::shared_ptr<Dispatcher::Pool>& busyMainPool) {
  std::unique_ptr<AudioPipeline> pipeline;
  {
    std::unique_lock<std::shared_mutex> lock(mPipelineMutex);
    pipeline = std::move(mAudioPipeline);
  }
  if (busyMainPool && pipeline) {
    // A main-pool task still running may be inside the pipeline: it is
    // deleted on that thread once the task has returned (here, if it has).
    std::shared_ptr<AudioPipeline> last(std::move(pipeline));
    busyMainPool->runAfterLoop([last]() mutable { last.reset(); });
    return;
  }
  pipeline.reset();
}

// ---------------------------------------------------------------------------
// Listener relay

void PlaybackEngine::subscribe(const char* eventName, Handler handler, Dispatcher::PoolType pool) {
  mEventConnections.push_back(Broker::subscribe(
      eventName,
      [liveness = mLiveness, handler](const AnyArgs& values) {
        withEngine(liveness, [&](PlaybackEngine& engine) { (engine.*handler)(values); });
      },
      pool));
}

void PlaybackEngine::subscribeEvents() {
  constexpr Dispatcher::PoolType kCallback = Dispatcher::kApplicationCallbackThread;
  constexpr Dispatcher::PoolType kMain = Dispatcher::kMainThread;
  subscribe(EventNames::kFrameQueueTrackChanged, &PlaybackEngine::onTrackChanged, kCallback);
  subscribe(EventNames::kAudioPipelineCurrentTrackChanged, &PlaybackEngine::onCurrentTrackChanged,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorStreamingInitiated, &PlaybackEngine::onStreamingInitiated,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorTrackStreamed, &PlaybackEngine::onTrackStreamed,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorLocalPlaybackFinished,
            &PlaybackEngine::onLocalPlaybackFinished, kCallback);
  subscribe(EventNames::kMetricsAggregatorTrackPlayedLocally, &PlaybackEngine::onTrackPlayedLocally,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorPlaybackTerminated, &PlaybackEngine::onPlaybackTerminated,
            kCallback);
  subscribe(EventNames::kMetricsAggregatorStreamingRequiredRebuffering,
            &PlaybackEngine::onStreamingRequiredRebuffering, kCallback);
  subscribe(EventNames::kAudioDriverAudioSessionInterrupted,
            &PlaybackEngine::onAudioSessionInterrupted, kMain);
  subscribe(EventNames::kAudioPipelineTrackPlaybackFailed, &PlaybackEngine::onTrackPlaybackFailed,
            kMain);
  subscribe(EventNames::kAudioPipelineTrackInitFailed, &PlaybackEngine::onTrackInitFailed, kMain);
  subscribe(EventNames::kTrackLiveStreamUpdated, &PlaybackEngine::onLiveStreamUpdated, kCallback);
  subscribe(EventNames::kMetricsAggregatorStreamingInitFailed,
            &PlaybackEngine::onStreamingInitFailed, kCallback);
  subscribe(EventNames::kFragmentBufferSizeChanged, &PlaybackEngine::onBufferSizeChanged, kMain);
  subscribe(EventNames::kTrackSeekFinished, &PlaybackEngine::onSeekFinished, kMain);
  subscribe(EventNames::kAudioPipelineSeekFailed, &PlaybackEngine::onSeekFailed, kMain);
  subscribe(EventNames::kAudioPipelineStreamingStatusChanged, &PlaybackEngine::onStreamingStatus,
            kCallback);
  subscribe(EventNames::kAudioDriverAudioVolumeChanged, &PlaybackEngine::onAudioVolumeChanged,
            kMain);
  subscribe(EventNames::kAudioPipelineEqualizerSettingsChanged,
            &PlaybackEngine::onEqualizerSettingsChanged, kMain);
  subscribe(EventNames::kAudioPipelineBassGainChanged, &PlaybackEngine::onBassGainChanged, kMain);
  subscribe(EventNames::kAudioPipelineTrebleGainChanged, &PlaybackEngine::onTrebleGainChanged,
            kMain);
  subscribe(EventNames::kPlayQueueOfflineModeChanged, &PlaybackEngine::onOfflineModeChanged,
            kCallback);
  subscribe(EventNames::kPlayQueueStreamOnWifiOnlyChanged,
            &PlaybackEngine::onStreamOnWifiOnlyChanged, kCallback);
  subscribe(EventNames::kAudioPipelineAudioAttributesChangedMidPlayback,
            &PlaybackEngine::onAudioAttributesChangedMidPlayback, kCallback);
  subscribe(EventNames::kAudioPipelineResetFinished, &PlaybackEngine::onAudioPipelineResetFinished,
            kCallback);

  const auto subscribeBound = [this](const char* eventName,
                                     std::function<void(PlaybackEngine&, const AnyArgs&)> fn) {
    mEventConnections.push_back(Broker::subscribe(
        eventName,
        [liveness = mLiveness, fn](const AnyArgs& values) {
          withEngine(liveness, [&](PlaybackEngine& engine) { fn(engine, values); });
        },
        kCallback));
  };
  subscribeBound(EventNames::kAudioPipelineStallBegin,
                 [](PlaybackEngine& engine, const AnyArgs& values) {
                   engine.onPlaybackStalled(true, values);
                 });
  subscribeBound(EventNames::kAudioPipelineStallEnd,
                 [](PlaybackEngine& engine, const AnyArgs& values) {
                   engine.onPlaybackStalled(false, values);
                 });
  subscribeBound(EventNames::kAudioPipelinePause,
                 [](PlaybackEngine& engine, const AnyArgs&) { engine.onPlaybackPaused(true); });
  subscribeBound(EventNames::kAudioPipelineResume,
                 [](PlaybackEngine& engine, const AnyArgs&) { engine.onPlaybackPaused(false); });
  subscribeBound(EventNames::kAudioPipelineInitialPlayStall,
                 [](PlaybackEngine& engine, const AnyArgs& values) {
                   engine.onPlaybackStalled(true, values);
                 });
}

void PlaybackEngine::onTrackChanged(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const auto event = FrameQueueTrackChangedEvent::read(values);
  const int32_t previous = std::get<1>(event);
  const int32_t next = std::get<4>(event);
  AudioAttributes attributes = std::get<7>(event);
  attributes.deviceCapability = getDeviceCapability();

  ENGINE_LOG(info) << "Track changed event: current track = " << previous
                   << ", next track = " << next;
  if (previous != mCurrentTrackId.load()) return;
  mCurrentTrackId = next;
  if (previous == 0 && next != 0) {
    notifyPlayback("startedPlayback",
                   [next](PlaybackListener& listener) { listener.startedPlayback(next); });
  }
  {
    std::lock_guard<std::mutex> lock(mAttributesMutex);
    mLastAudioAttributes = attributes;
  }
  onAudioAttributesChanged(attributes);
}

void PlaybackEngine::onAudioAttributesChanged(const AudioAttributes& attributes) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const DeviceCapability& device = attributes.deviceCapability;
  ENGINE_LOG(debug) << "Audio Attributes updated: Audio Quality: "
                    << toString(attributes.audioQuality) << ", bitrate: " << attributes.bitrate
                    << ", bit depth: " << attributes.bitDepth
                    << ", sample rate: " << attributes.sampleRate
                    << ", best available bit depth: " << attributes.bestAvailableBitDepth
                    << ", best available sample rate: " << attributes.bestAvailableSampleRate
                    << ", best available audio quality: "
                    << toString(attributes.bestAvailableAudioQuality)
                    << ", device capability: { supports UHD: " << (device.supportsUHD ? 1 : 0)
                    << ", max bit depth: " << device.maxBitDepth
                    << ", max sample rate: " << device.maxSampleRate
                    << "}, downloaded track: " << (attributes.downloadedTrack ? 1 : 0);
  notifyPlayback("audioAttributesChanged", [attributes](PlaybackListener& listener) {
    listener.audioAttributesChanged(attributes);
  });
}

void PlaybackEngine::onCurrentTrackChanged(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const auto event = AudioPipelineCurrentTrackChangedEvent::read(values);
  const int32_t current = std::get<0>(event).getSequenceId();
  const int32_t previous = std::get<4>(event);
  const bool playing = std::get<5>(event);

  ENGINE_LOG(info) << "Current Track changed event: current track = " << previous
                   << ", next track = " << current;
  if (previous == 0) return;
  if (current != 0) {
    notifyPlayback("skippedToNextTrack", [current, previous](PlaybackListener& listener) {
      listener.skippedToNextTrack(current, previous);
    });
  } else if (playing) {
    // The render side still plays the track's last frames: the host hears of
    // the end with the pause that follows them.
    mPendingFinishId = previous;
    mPendingFinish = true;
  } else {
    notifyPlayback("finishedPlayback",
                   [previous](PlaybackListener& listener) { listener.finishedPlayback(previous); });
  }
}

void PlaybackEngine::onPlaybackPaused(bool paused) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  notifyPlayback("playbackPaused",
                 [paused](PlaybackListener& listener) { listener.playbackPaused(paused); });
  // Only the pause that follows the track's last frames ends it; a resume
  // before them does not.
  if (paused && mPendingFinish) {
    mPendingFinish = false;
    const int32_t finished = mPendingFinishId;
    notifyPlayback("finishedPlayback",
                   [finished](PlaybackListener& listener) { listener.finishedPlayback(finished); });
    mPendingFinishId = 0;
  }
}

void PlaybackEngine::onPlaybackStalled(bool stalled, const AnyArgs& values) {
  // StallBegin, StallEnd and InitialPlayStall all carry the track first.
  const int32_t sequenceId = boost::any_cast<const int32_t&>(values.at(0));
  notifyPlayback("playbackStalled", [stalled, sequenceId](PlaybackListener& listener) {
    listener.playbackStalled(stalled, sequenceId);
  });
}

template <typename Event>
void PlaybackEngine::relayMetrics(const AnyArgs& values, MetricsCall method, const char* name) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  // Every metrics event carries (track id, attributes).
  const auto event = Event::read(values);
  const int32_t id = std::get<0>(event);
  const MTSAttributes& attributes = std::get<1>(event);
  std::shared_ptr<MetricsListener> listener = mMetricsListener;
  notifyClient([listener, method, id, attributes] { ((*listener).*method)(id, attributes); },
               describeCall("MetricsListener", name));
}

void PlaybackEngine::onStreamingInitiated(const AnyArgs& values) {
  relayMetrics<StreamingInitiatedEvent>(values, &MetricsListener::streamingInitiated,
                                        "streamingInitiated");
}

void PlaybackEngine::onTrackStreamed(const AnyArgs& values) {
  relayMetrics<TrackStreamedEvent>(values, &MetricsListener::trackStreamed, "trackStreamed");
}

void PlaybackEngine::onLocalPlaybackFinished(const AnyArgs& values) {
  relayMetrics<LocalPlaybackFinishedEvent>(values, &MetricsListener::localPlaybackFinished,
                                           "localPlaybackFinished");
}

void PlaybackEngine::onTrackPlayedLocally(const AnyArgs& values) {
  relayMetrics<TrackPlayedLocallyEvent>(values, &MetricsListener::trackPlayedLocally,
                                        "trackPlayedLocally");
}

void PlaybackEngine::onPlaybackTerminated(const AnyArgs& values) {
  relayMetrics<PlaybackTerminatedEvent>(values, &MetricsListener::playbackTerminated,
                                        "playbackTerminated");
}

void PlaybackEngine::onStreamingInitFailed(const AnyArgs& values) {
  relayMetrics<StreamingInitFailedEvent>(values, &MetricsListener::streamingInitFailed,
                                         "streamingInitFailed");
}

void PlaybackEngine::onStreamingRequiredRebuffering(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const auto event = StreamingRequiredRebufferingEvent::read(values);
  const int32_t id = std::get<0>(event);
  const MTSAttributes& attributes = std::get<1>(event);
  const float seconds =
      attributes.durationMs ? static_cast<float>(*attributes.durationMs / 1000.0) : 0.0f;
  std::shared_ptr<MetricsListener> listener = mMetricsListener;
  notifyClient([listener, id, seconds, attributes] {
                 listener->streamingRequiredRebuffering(id, seconds, attributes);
               },
               describeCall("MetricsListener", "streamingRequiredRebuffering"));
}

void PlaybackEngine::onAudioSessionInterrupted(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Audio session interruption must be handlded on the main thread");
  const bool interrupted = std::get<0>(AudioSessionInterruptedEvent::read(values));
  if (!mAudioPipeline) return;
  if (interrupted) {
    mAudioPipeline->stopPipeline(AudioPipeline::kSessionInterrupted);
  } else {
    mAudioPipeline->play(steadyNow(), AudioPipeline::kSessionRestored);
  }
}

void PlaybackEngine::onTrackPlaybackFailed(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Track playback failure must be handled on the main thread");
  if (mAudioPipeline) mAudioPipeline->stopPipeline(AudioPipeline::kTrackFailed);
  const auto event = AudioPipelineTrackPlaybackFailedEvent::read(values);
  const TrackKey& key = std::get<0>(event);
  const Error& error = std::get<1>(event);
  Metrics::report(PlaybackFailureEvent(key.getTrackURI().getScheme(), error));
  // Runs after the tasks already queued, which may have restarted playback.
  postStop(AudioPipeline::kTrackFailed);
  const int32_t id = key.getSequenceId();
  const EngineError engineFailure = EngineError::fromError(error);
  notifyPlayback("trackPlaybackFailed", [id, engineFailure](PlaybackListener& listener) {
    listener.trackPlaybackFailed(id, engineFailure);
  });
}

void PlaybackEngine::onTrackInitFailed(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Track init failure must be handled on the main thread");
  const auto event = AudioPipelineTrackInitFailedEvent::read(values);
  const TrackKey& key = std::get<0>(event);
  const Error& error = std::get<1>(event);
  if (mAudioPipeline &&
      mAudioPipeline->getCurrentTrackUri().getSequenceId() == key.getSequenceId()) {
    mAudioPipeline->stopPipeline(AudioPipeline::kTrackFailed);
  }
  Metrics::report(TrackInitFailedEvent(key.getTrackURI().getScheme(), error));
  const int32_t id = key.getSequenceId();
  const EngineError engineFailure = EngineError::fromError(error);
  notifyPlayback("trackInitFailed", [id, engineFailure](PlaybackListener& listener) {
    listener.trackInitFailed(id, engineFailure);
  });
}

void PlaybackEngine::onLiveStreamUpdated(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const int64_t liveStart = std::get<0>(TrackLiveStreamUpdatedEvent::read(values));
  notifyPlayback("liveStreamUpdated", [liveStart](PlaybackListener& listener) {
    listener.liveStreamUpdated(liveStart);
  });
}

void PlaybackEngine::onBufferSizeChanged(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Buffer size changes must be handled on main thread");
  const auto event = FragmentBufferSizeChangedEvent::read(values);
  const int32_t id = std::get<0>(event);
  const int64_t bufferedEndMs = std::get<1>(event);
  if (!mAudioPipeline || mAudioPipeline->getCurrentTrackId() != id) return;
  const int64_t position = mAudioPipeline->getPlaybackPosition();
  notifyPlayback("prebufferChanged", [id, position, bufferedEndMs](PlaybackListener& listener) {
    listener.prebufferChanged(id, position, bufferedEndMs);
  });
}

void PlaybackEngine::onSeekFinished(const AnyArgs& values) {
  const int64_t position = std::get<0>(TrackSeekFinishedEvent::read(values));
  notifyPlayback("seekFinished",
                 [position](PlaybackListener& listener) { listener.seekFinished(position); });
}

void PlaybackEngine::onSeekFailed(const AnyArgs& values) {
  const EngineError failure =
      EngineError::fromError(Error(std::get<0>(SeekFailedEvent::read(values))));
  notifyPlayback("seekFailed",
                 [failure](PlaybackListener& listener) { listener.seekFailed(failure); });
}

void PlaybackEngine::onStreamingStatus(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, kCallbackThreadRule);
  const auto event = AudioPipelineStreamingStatusChangedEvent::read(values);
  const std::vector<StreamingStatusResponse>& responses = std::get<1>(event);
  const int64_t threshold = std::get<2>(event);
  std::shared_ptr<ConcurrencyListener> listener = mConcurrencyListener;
  if (std::get<3>(event).getCode() == Error::kMaxConcurrencyError) {
    ENGINE_LOG(error) << "Max concurrency error returned with updateStreamingStatus call";
    const int32_t id = std::get<0>(event).getSequenceId();
    notifyClient([listener, id, responses] { listener->maximumConcurrencyReached(id, responses); },
                 describeCall("ConcurrencyListener", "maximumConcurrencyReached"));
  }
  notifyClient([listener, threshold] { listener->inactivityThresholdReceived(threshold); },
               describeCall("ConcurrencyListener", "inactivityThresholdReceived"));
}

void PlaybackEngine::onAudioVolumeChanged(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread,
                        "Audio driver volume changes must be handled on the main thread");
  const double volume = std::get<0>(AudioVolumeChangedEvent::read(values));
  notifyPlayback("playbackVolumeChanged",
                 [volume](PlaybackListener& listener) { listener.playbackVolumeChanged(volume); });
}

void PlaybackEngine::onEqualizerSettingsChanged(const AnyArgs& values) {
  const auto event = AudioPipelineEqualizerSettingsChangedEvent::read(values);
  notifyPlayback("equalizerSettingsChanged", [event](PlaybackListener& listener) {
    listener.equalizerSettingsChanged(std::get<0>(event), std::get<1>(event));
  });
}

void PlaybackEngine::onBassGainChanged(const AnyArgs& values) {
  const auto event = AudioPipelineBassGainChangedEvent::read(values);
  notifyPlayback("bassSettingsChanged", [event](PlaybackListener& listener) {
    listener.bassSettingsChanged(std::get<0>(event), std::get<1>(event));
  });
}

void PlaybackEngine::onTrebleGainChanged(const AnyArgs& values) {
  const auto event = AudioPipelineTrebleGainChangedEvent::read(values);
  notifyPlayback("trebleSettingsChanged", [event](PlaybackListener& listener) {
    listener.trebleSettingsChanged(std::get<0>(event), std::get<1>(event));
  });
}

void PlaybackEngine::onOfflineModeChanged(const AnyArgs& values) {
  mOfflineMode = std::get<0>(PlayQueueOfflineModeChangedEvent::read(values));
}

void PlaybackEngine::onStreamOnWifiOnlyChanged(const AnyArgs& values) {
  mStreamOnWifiOnly = std::get<0>(PlayQueueStreamOnWifiOnlyChangedEvent::read(values));
}

void PlaybackEngine::onAudioAttributesChangedMidPlayback(const AnyArgs& values) {
  const AudioAttributes attributes =
      std::get<0>(AudioPipelineAudioAttributesChangedMidPlaybackEvent::read(values));
  {
    std::lock_guard<std::mutex> lock(mAttributesMutex);
    mLastAudioAttributes = attributes;
  }
  onAudioAttributesChanged(attributes);
}

}  // namespace plenkor
