// The pipeline's reset and the wait for its end.
#include "engine/PipelineReset.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/MonotonicClock.h"
#include "engine/PlaybackEngineInternal.h"

#include <utility>

namespace plenkor {

namespace {

// True when the pool exists and can still run a task.
bool poolRunning(Dispatcher::PoolType type) {
  try {
    return Dispatcher::getPool(type) != nullptr;
  } catch (const Dispatcher::InvalidThreadException&) {
    return false;
  }
}

}  // namespace

PipelineReset::PipelineReset(std::function<void()> postReset) : mPostReset(std::move(postReset)) {}

void PipelineReset::request() {
  bool idle = false;
  if (!mRunning.compare_exchange_strong(idle, true)) {
    ENGINE_LOG(debug) << "The reset function has already been called and we're waiting for it "
                         "finishes.";
    return;
  }
  mPostReset();
}

void PipelineReset::onFinished() {
  {
    MutexLock lock(mMutex);
    mRunning = false;
    ENGINE_LOG(debug) << "In onAudioPipelineResetFinished function, status condition is notified.";
  }
  mFinished.notifyOne();
}

bool PipelineReset::waitFor(int64_t deadline) {
  // The reset runs on the main pool and its end is heard on the callback
  // pool; without both it would never be heard.
  if (!poolRunning(Dispatcher::kMainThread) ||
      !poolRunning(Dispatcher::kApplicationCallbackThread)) {
    mRunning = false;
    return true;
  }
  // The subscription to the reset's end was posted there by init; once the
  // pool has run what was queued before, it exists. A reset asked for
  // earlier has then run on the main pool and its end has been heard,
  // unless it ended before the subscription existed: such a mark would
  // never clear, so it is dropped.
  if (!engine_internal::drainPool(Dispatcher::kApplicationCallbackThread, deadline) ||
      !engine_internal::drainPool(Dispatcher::kMainThread, deadline) ||
      !engine_internal::drainPool(Dispatcher::kApplicationCallbackThread, deadline)) {
    ENGINE_LOG(error) << "The engine's threads are busy; shutting down without the pipeline reset";
    return false;
  }
  mRunning = false;

  MutexLock lock(mMutex);
  request();
  if (mRunning.load()) {
    ENGINE_LOG(debug) << "Waiting for the pipeline finished reset before continue resetting";
    if (!mFinished.waitUntil(mMutex, MonotonicClock::toTimePoint(deadline),
                             [this] { return !mRunning.load(); })) {
      ENGINE_LOG(error) << "The pipeline reset did not finish in time; shutting down without it";
      return false;
    }
  }
  return true;
}

}  // namespace plenkor
