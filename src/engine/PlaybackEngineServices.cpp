// The engine's wiring to its threads and services: the pools with their
// exception handler, the customer-data callbacks and the pipeline's progress
// signals, and the credential operations handed to the services.
#include "engine/PlaybackEngine.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/PlatformThreadFactory.h"
#include "engine/EngineServices.h"
#include "engine/PlaybackEngineInternal.h"
#include "services/CustomerSubscription.h"

#include <plenkor/PlaybackListener.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace plenkor {

void PlaybackEngine::refreshCredentials() { mServices.refreshCredentials(); }

void PlaybackEngine::clearCredentials() { mServices.clearCredentials(); }

void PlaybackEngine::createThreadPools(
    const std::shared_ptr<PlatformThreadFactory>& threadFactory) {
  // The text is only a label that onThreadException receives. It is not derived from the
  // enumerator, so an exception on kDRMThread is reported under "kDrmCallbackThread".
  const std::pair<Dispatcher::PoolType, const char*> pools[] = {
      {Dispatcher::kMainThread, "kMainThread"},
      {Dispatcher::kIOThread, "kIOThread"},
      {Dispatcher::kApplicationCallbackThread, "kApplicationCallbackThread"},
      {Dispatcher::kDRMThread, "kDrmCallbackThread"},
  };
  for (const auto& [type, name] : pools) {
    // The handler keeps mLiveness and reaches the engine through withEngine, so it holds no bare
    // `this` that could outlive the engine.
    Dispatcher::createPool(
        type, threadFactory,
        [liveness = mLiveness, poolName = std::string(name)](const std::string& what) {
          withEngine(liveness,
                     [&](PlaybackEngine& engine) { engine.onThreadException(what, poolName); });
        });
  }
}

void PlaybackEngine::registerCustomerCallbacks() {
  // Turns a handler into a callback that runs as a main-pool task, whichever thread fires it, and
  // gets its engine from withEngine.
  const auto onMain = [liveness = mLiveness](std::function<void(PlaybackEngine&)> handler) {
    return Dispatcher::bindCallback(Dispatcher::kMainThread,
                                    [liveness, handler] { withEngine(liveness, handler); });
  };
  CustomerSubscription::registerCustomerHomeCallback(onMain([](PlaybackEngine& engine) {
    // Shutdown may have deleted the pipeline; what is kept then never runs.
    if (AudioPipeline* pipeline = engine.mPipeline.current()) engine.mCommands.runKept(*pipeline);
  }));
  // Loaded customer info starts the home sync. Kept commands are run from the home callback above,
  // or failed with the sync's error below.
  CustomerSubscription::registerCustomerInfoLoadedCallback(onMain([](PlaybackEngine&) {
    ENGINE_LOG(info) << "Customer info has been loaded";
    CustomerSubscription::syncCustomerHome();
  }));
  // Bound by hand because onMain only takes handlers without an extra argument, and this one
  // carries the error.
  CustomerSubscription::registerCustomerHomeSyncFailedCallback(
      Dispatcher::bindCallback(Dispatcher::kMainThread, [liveness = mLiveness](const Error& error) {
        withEngine(liveness,
                   [&error](PlaybackEngine& engine) { engine.mCommands.failKept(error); });
      }));
}

// The pipeline must exist before this call, as current() is dereferenced without a test. The
// callbacks capture a share of the listener and nothing of the engine, so they need no liveness
// check and keep the listener alive while connected.
void PlaybackEngine::connectPipelineSignals() {
  // Not guarded: an exception from the host reaches the pool's handler.
  std::shared_ptr<PlaybackListener> listener = mPlaybackListener;
  AudioPipeline* pipeline = mPipeline.current();
  pipeline->mProgressSignal.connect(Dispatcher::bindCallback(
      Dispatcher::kApplicationCallbackThread, [listener](int32_t sequenceId, int64_t positionMs) {
        listener->playbackProgressed(sequenceId, positionMs);
      }));
  pipeline->mMutedSignal.connect(
      Dispatcher::bindCallback(Dispatcher::kApplicationCallbackThread,
                               [listener](bool muted) { listener->mutedChanged(muted); }));
}

}  // namespace plenkor
