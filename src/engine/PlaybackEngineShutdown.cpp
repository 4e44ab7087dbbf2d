// Reset and shutdown: the host's reset, handed to the pipeline's reset, and the
// bounded shutdown that stops the services and pools and deletes the
// pipeline without waiting forever for a thread that does not return.
#include "engine/PlaybackEngine.h"

#include "core/Broker.h"
#include "core/DispatcherPool.h"
#include "core/Log.h"
#include "core/MonotonicClock.h"
#include "decode/AudioDriver.h"
#include "downloads/DownloadCoordinatorEngine.h"
#include "drm/DRMSessionFactory.h"
#include "engine/PlaybackEngineInternal.h"
#include "services/CustomerSubscription.h"

#include <libxml/parser.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace plenkor {

namespace {

// Shutdown waits this long in all for the engine's threads, of which the
// pipeline's reset may take the first part: a task that never returns (a
// host listener that blocks, a stuck read) must not hold the host's thread.
constexpr int64_t kShutdownWaitNanos = 900LL * 1000 * 1000;
constexpr int64_t kResetWaitNanos = 400LL * 1000 * 1000;

}  // namespace

using namespace engine_internal;

void PlaybackEngine::reset() {
  if (!checkInitialized()) {
    reportNotInitialized();
    return;
  }
  mReset.request();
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

  if (mAudioPipeline && mReset.waitFor(started + kResetWaitNanos)) mAudioPipeline->stopStallTimer();

  if (purgeCustomerData.value_or(false)) {
    ENGINE_LOG(info) << "Purge customer data on shutdown is requested for this shutdown";
    this->purgeCustomerData();
  }

  const std::shared_ptr<Dispatcher::Pool> busyMainPool = mServices.stop(deadline);

  mServices.disconnectLoggingListener();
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

}  // namespace plenkor
