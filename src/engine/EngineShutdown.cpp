// The steps of the engine's shutdown, in their order, with the waits that
// bound it.
#include "engine/EngineShutdown.h"

#include "audio/AudioPipeline.h"
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/MonotonicClock.h"
#include "drm/DRMSessionFactory.h"
#include "engine/DownloadCoordinatorSlot.h"
#include "engine/EnginePipeline.h"
#include "engine/EngineServices.h"
#include "engine/PipelineReset.h"
#include "services/CustomerSubscription.h"

#include <libxml/parser.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace plenkor {

namespace {

// Shutdown gives up on a thread whose task does not return for
// engine_internal::kStuckTaskNanos; these bounds only end a wait for threads
// that keep taking long, of which the pipeline's reset may take the first
// part. A loaded machine slows the threads without making them reach these.
constexpr int64_t kShutdownWaitNanos = 40LL * 1000 * 1000 * 1000;
constexpr int64_t kResetWaitNanos = 20LL * 1000 * 1000 * 1000;

}  // namespace

EngineShutdown::EngineShutdown(EnginePipeline& pipeline, PipelineReset& reset,
                               EngineServices& services, DownloadCoordinatorSlot& downloads,
                               std::function<void()> dropSubscriptions)
    : mPipeline(pipeline),
      mReset(reset),
      mServices(services),
      mDownloads(downloads),
      mDropSubscriptions(std::move(dropSubscriptions)) {}

void EngineShutdown::run(std::optional<bool> purgeCustomerData) {
  // From here on the Player operations answer as before init.
  mPipeline.endInitialized();
  const int64_t started = MonotonicClock::now();
  const int64_t deadline = started + kShutdownWaitNanos;

  AudioPipeline* pipeline = mPipeline.current();
  if (pipeline && mReset.waitFor(started + kResetWaitNanos)) pipeline->stopStallTimer();

  if (purgeCustomerData.value_or(false)) {
    ENGINE_LOG(info) << "Purge customer data on shutdown is requested for this shutdown";
    this->purgeCustomerData();
  }

  const std::shared_ptr<Dispatcher::Pool> busyMainPool = mServices.stop(deadline);

  mServices.disconnectLoggingListener();
  mDropSubscriptions();
  mPipeline.releaseDriver();
  mPipeline.destroy(busyMainPool);
  Broker::shutdown();
  xmlCleanupParser();
  mHasRun.store(true);
}

void EngineShutdown::purgeCustomerData() {
  DRMSessionFactory::clearDrmData();
  CustomerSubscription::clear();
  mDownloads.removeAllDownloads();
}

}  // namespace plenkor
