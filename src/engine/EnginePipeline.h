// The play engine's audio pipeline and audio driver, and the lock they
// share: the driver from the engine's construction until shutdown releases
// it, the pipeline from init until shutdown deletes it, and the initialised
// state from init's end until shutdown's start.
//
// Threads: the host's threads read the pipeline with the lock held shared
// (exists, readIfInitialized, postIfInitialized); init and shutdown, on the
// host's thread under the engine's lifecycle lock, take it exclusively to
// put the pipeline in and to take it out, so a concurrent reader sees either
// a live pipeline or none. The main pool reads it without the lock (current,
// post): its tasks only reach a pipeline init has put in, and shutdown takes
// it out once the main pool has stopped, or hands it to the task that still
// runs there. isInitialized reads without the lock, on any thread.
#pragma once

#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/Mutex.h"
#include "core/ThreadSafety.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace plenkor {

class AudioDriver;
class AudioOutputFormatProvider;
class AudioPipeline;

class EnginePipeline {
 public:
  // Posts a task to the main pool, run while the engine exists.
  using PostWhileAlive = std::function<void(std::function<void()>)>;

  EnginePipeline(std::shared_ptr<AudioDriver> driver, PostWhileAlive postWhileAlive);
  ~EnginePipeline();

  EnginePipeline(const EnginePipeline&) = delete;
  EnginePipeline& operator=(const EnginePipeline&) = delete;

  // True from markInitialized, with a pipeline and a driver in place, until
  // endInitialized.
  bool isInitialized() const PLENKOR_NO_THREAD_SAFETY_ANALYSIS;
  // A pipeline has been put in and not yet taken out.
  bool exists() const PLENKOR_EXCLUDES(mLock);

  // The pipeline, or null, read without the lock: for the main pool, and
  // for init and shutdown, which alone put it in and take it out.
  AudioPipeline* current() const PLENKOR_NO_THREAD_SAFETY_ANALYSIS;

  // Runs fn with the pipeline under the lock held shared when the engine is
  // initialised; otherwise answers nothing.
  template <typename F, typename R = std::invoke_result_t<F, AudioPipeline&>>
  std::optional<R> readIfInitialized(F fn) const PLENKOR_EXCLUDES(mLock) {
    ReadLock lock(mLock);
    if (!isInitialized()) return std::nullopt;
    return fn(*mPipeline);
  }

  // Posts fn to the main pool, run with the pipeline while there is one.
  void post(std::function<void(AudioPipeline&)> fn);
  // Posts fn as post does, when the engine is initialised (decided under the
  // lock held shared); false when it is not.
  bool postIfInitialized(std::function<void(AudioPipeline&)> fn) PLENKOR_EXCLUDES(mLock);

  // Init's steps, in their order. create builds and initialises the
  // pipeline and puts it in under the lock held exclusively; the driver then
  // renders from it. The pipeline stays when the driver fails: shutdown
  // deletes it.
  AudioPipeline& create(int32_t equalizerBandLayout) PLENKOR_EXCLUDES(mLock);
  Error initializeDriver(AudioPipeline& pipeline,
                         const std::shared_ptr<AudioOutputFormatProvider>& outputFormatProvider);
  void markInitialized();

  // Shutdown's steps, in their order. From endInitialized on the engine
  // answers as before init. destroy takes the pipeline out under the lock
  // held exclusively and deletes it; with busyMainPool (a main pool whose
  // task outlasted the stop) it is deleted on that pool once the task has
  // returned.
  void endInitialized();
  void releaseDriver();
  void destroy(const std::shared_ptr<Dispatcher::Pool>& busyMainPool) PLENKOR_EXCLUDES(mLock);

 private:
  // Held exclusively by init and shutdown and shared by the readers.
  using Lock = SharedMutex;
  // Holds the lock shared for its scope.
  using ReadLock = SharedMutexReadLock;

  // Declared first, so deleted last: a pipeline that shutdown did not take
  // out outlives the driver that renders from it.
  std::unique_ptr<AudioPipeline> mPipeline PLENKOR_GUARDED_BY(mLock);
  // Written by the host's thread under the engine's lifecycle lock only,
  // once the initialised state has ended.
  std::shared_ptr<AudioDriver> mDriver
      PLENKOR_NOT_GUARDED("written under the engine's lifecycle lock, once nothing reads it");
  const PostWhileAlive mPostWhileAlive;
  mutable Lock mLock;
  std::atomic<bool> mInitialized{false};
};

}  // namespace plenkor
