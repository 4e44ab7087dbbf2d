// The play engine's pipeline and driver: put in by init, read by the host's
// threads and the main pool, released and deleted by shutdown.
#include "engine/EnginePipeline.h"

#include "audio/AudioPipeline.h"
#include "core/DispatcherPool.h"
#include "decode/AudioDriver.h"

#include <memory>
#include <utility>

namespace plenkor {

EnginePipeline::EnginePipeline(std::shared_ptr<AudioDriver> driver, PostWhileAlive postWhileAlive)
    : mDriver(std::move(driver)), mPostWhileAlive(std::move(postWhileAlive)) {}

EnginePipeline::~EnginePipeline() = default;

bool EnginePipeline::isInitialized() const {
  // The flag alone: init sets it last, once the pipeline and the driver are
  // in (reading it makes them visible to the reader), and shutdown clears it
  // before it takes either out. Reading the two pointers here as well, on
  // any thread and without the lock, raced with shutdown resetting them.
  return mInitialized.load(std::memory_order_acquire);
}

bool EnginePipeline::exists() const {
  ReadLock lock(mLock);
  return mPipeline != nullptr;
}

AudioPipeline* EnginePipeline::current() const { return mPipeline.get(); }

void EnginePipeline::post(std::function<void(AudioPipeline&)> fn) {
  mPostWhileAlive([this, fn = std::move(fn)] {
    // The pipeline is read when the task runs: one deleted meanwhile is not
    // reached.
    if (AudioPipeline* pipeline = current()) fn(*pipeline);
  });
}

bool EnginePipeline::postIfInitialized(std::function<void(AudioPipeline&)> fn) {
  return readIfInitialized([this, &fn](AudioPipeline&) {
           post(std::move(fn));
           return true;
         })
      .has_value();
}

AudioPipeline& EnginePipeline::create(int32_t equalizerBandLayout) {
  auto pipeline = std::make_unique<AudioPipeline>(mDriver, equalizerBandLayout);
  pipeline->init();
  AudioPipeline& created = *pipeline;
  ScopedLock<Lock> lock(mLock);
  mPipeline = std::move(pipeline);
  return created;
}

Error EnginePipeline::initializeDriver(
    AudioPipeline& pipeline,
    const std::shared_ptr<AudioOutputFormatProvider>& outputFormatProvider) {
  return mDriver->initialize(&pipeline, outputFormatProvider);
}

void EnginePipeline::markInitialized() {
  ScopedLock<Lock> lock(mLock);
  // Only a pipeline and a driver in place make the engine initialised.
  if (mPipeline && mDriver) mInitialized.store(true, std::memory_order_release);
}

void EnginePipeline::endInitialized() { mInitialized.store(false); }

void EnginePipeline::releaseDriver() {
  if (!mDriver) return;
  mDriver->stop();
  mDriver.reset();
}

void EnginePipeline::destroy(const std::shared_ptr<Dispatcher::Pool>& busyMainPool) {
  std::unique_ptr<AudioPipeline> pipeline;
  {
    ScopedLock<Lock> lock(mLock);
    pipeline = std::move(mPipeline);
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
