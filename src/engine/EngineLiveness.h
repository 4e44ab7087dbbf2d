// The play engine's liveness token: the pools' handlers, the event
// subscriptions and the tasks the engine posts hold a copy, so that those
// outliving the engine find it gone instead of touching freed memory. A
// task runs under the engine's lifetime lock, and the host calls it makes
// are made once that lock is released (HostCallDeferral).
//
// Threads: run and post on any thread; end on the thread that destroys the
// engine, which waits for the tasks running then.
#pragma once

#include "core/Dispatcher.h"

#include <functional>
#include <memory>

namespace plenkor {

class EngineLiveness {
 public:
  EngineLiveness();

  // Runs fn while the engine exists, then the host calls it made; nothing
  // once end has run. fn may reach the engine and its parts.
  void run(const std::function<void()>& fn) const;
  // Posts fn to the pool, run as run does.
  void post(Dispatcher::PoolType pool, std::function<void()> fn) const;
  // From here on, what runs through a copy of the token does nothing.
  void end();

 private:
  struct State;
  std::shared_ptr<State> mState;
};

}  // namespace plenkor
