// The play engine's shutdown, bounded so that a thread that does not return
// (a host listener that blocks, a stuck read) cannot hold the host's thread:
// it ends the initialised state, waits a while for the pipeline's reset,
// purges the customer's data when asked, stops the services and pools, lets
// go of the engine's subscriptions, releases the driver, deletes the
// pipeline and ends the process-wide event and XML state. It runs once.
//
// Threads: run on the host's thread, under the engine's lifecycle lock;
// hasRun on any thread.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

namespace plenkor {

class DownloadCoordinatorSlot;
class EnginePipeline;
class EngineServices;
class PipelineReset;

class EngineShutdown {
 public:
  // dropSubscriptions lets go of the engine's event subscriptions and
  // metrics aggregator, once the pools have stopped.
  EngineShutdown(EnginePipeline& pipeline, PipelineReset& reset, EngineServices& services,
                 DownloadCoordinatorSlot& downloads, std::function<void()> dropSubscriptions);

  EngineShutdown(const EngineShutdown&) = delete;
  EngineShutdown& operator=(const EngineShutdown&) = delete;

  void run(std::optional<bool> purgeCustomerData);
  // True once run has ended; the engine cannot be initialised again.
  bool hasRun() const { return mHasRun.load(); }

 private:
  // The DRM data, the customer's subscription and every download.
  void purgeCustomerData();

  EnginePipeline& mPipeline;
  PipelineReset& mReset;
  EngineServices& mServices;
  DownloadCoordinatorSlot& mDownloads;
  const std::function<void()> mDropSubscriptions;
  std::atomic<bool> mHasRun{false};
};

}  // namespace plenkor
