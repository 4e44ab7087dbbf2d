// The one step a packet reader runs when its prebuffer controller says the
// buffer is ready: retrying the first fragment while the track loads, taking
// the next fragment once it plays. Setting a step drops the one before, and
// with it the slot that held it. Main thread only, as its reader.
#pragma once

#include <boost/signals2/connection.hpp>

#include <functional>

namespace plenkor {

class PrebufferController;

class BufferReadyStep {
 public:
  // Without a controller no step is ever run. The controller outlives this.
  explicit BufferReadyStep(PrebufferController* controller);

  void set(std::function<void()> step);
  // Drops the step; the controller may serve other listeners.
  void clear();

 private:
  PrebufferController* mController;
  boost::signals2::connection mConnection;
};

}  // namespace plenkor
