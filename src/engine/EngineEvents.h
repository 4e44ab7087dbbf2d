// The play engine's subscriptions to the events of the pipeline, the driver
// and the metrics, made by init and dropped by shutdown: the ones the
// listener relay passes on to the host, and the handlers that act on the
// pipeline (session interruptions, track failures, the buffer's progress, a
// pool's unhandled exception) before they tell the host.
//
// Threads: each handler runs on the pool of its subscription (main or
// application callback) under the engine's lifetime lock; subscribe and
// drop run on the host's thread under the engine's lifecycle lock.
#pragma once

#include "core/AnyArgs.h"
#include "core/Dispatcher.h"
#include "engine/ListenerRelay.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class Connection;
class EngineCommands;
class EngineLiveness;
class EnginePipeline;
class PipelineReset;

class EngineEvents {
 public:
  EngineEvents(EnginePipeline& pipeline, ListenerRelay& relay, PipelineReset& reset,
               EngineCommands& commands, const EngineLiveness& liveness);

  EngineEvents(const EngineEvents&) = delete;
  EngineEvents& operator=(const EngineEvents&) = delete;

  void subscribeAll();
  // Lets go of every subscription.
  void drop();

  // The pools' exception handler (on the failing pool's thread): logs and
  // reports "PlenkorUnhandledException". A task's owner is failed by its
  // pool; for a task of no owner the track being played fails.
  void onThreadException(const std::string& what, const std::string& poolName);

 private:
  using Handler = void (EngineEvents::*)(const AnyArgs&);
  using BoundHandler = std::function<void(const AnyArgs&)>;

  void subscribeBound(const char* eventName, BoundHandler handler, Dispatcher::PoolType pool);
  void subscribe(const char* eventName, Handler handler, Dispatcher::PoolType pool);
  void subscribe(const char* eventName, ListenerRelay::Handler handler, Dispatcher::PoolType pool);
  // A handler of the callback sequence: it runs there, under its turn.
  using CallbackHandler = std::function<void(const CallbackTurn&, const AnyArgs&)>;
  void subscribeOnCallback(const char* eventName, CallbackHandler handler);
  void subscribe(const char* eventName, ListenerRelay::CallbackHandler handler);

  void onAudioSessionInterrupted(const AnyArgs& values);
  void onTrackPlaybackFailed(const AnyArgs& values);
  void onTrackInitFailed(const AnyArgs& values);
  void onBufferSizeChanged(const AnyArgs& values);

  EnginePipeline& mPipeline;
  ListenerRelay& mRelay;
  PipelineReset& mReset;
  EngineCommands& mCommands;
  const EngineLiveness& mLiveness;
  std::vector<std::shared_ptr<Connection>> mConnections;
};

}  // namespace plenkor
