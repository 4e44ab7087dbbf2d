// The pipeline's reset as shutdown needs it: asked for at most once at a
// time, and waited for, within a deadline, until its end has been heard.
//
// Threads: request runs on any thread; onFinished on the application
// callback pool, where the reset's end is heard, or on the main pool for a
// reset whose work threw and so never ends; waitFor on the host's
// thread that shuts the engine down. No lock is held while the reset is
// posted.
#pragma once

#include "core/Mutex.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace plenkor {

class PipelineReset {
 public:
  // postReset posts the pipeline's reset to the main pool.
  explicit PipelineReset(std::function<void()> postReset);

  PipelineReset(const PipelineReset&) = delete;
  PipelineReset& operator=(const PipelineReset&) = delete;

  // Posts the pipeline's reset unless one runs.
  void request();
  // The reset's end has been heard, or its work threw.
  void onFinished();
  // Resets the pipeline and waits until its end has been heard; returns at
  // once without the main and callback pools. False when the engine's
  // threads did not let the reset run by the deadline (on MonotonicClock).
  bool waitFor(int64_t deadline);

 private:
  const std::function<void()> mPostReset;
  // Orders the finished reset's signal against the wait for it.
  Mutex mMutex;
  ConditionVariable mFinished;
  std::atomic<bool> mRunning{false};
};

}  // namespace plenkor
