// Wakes a waiting loop when a signal ends the run. A signal handler may only
// do what is safe in a handler, and notifying a condition variable is not:
// the handler writes a byte to a pipe, and a thread of the watch's own, idle
// until then, reads it and calls the function it was given.
#pragma once

#include <functional>
#include <thread>

namespace plenkor {
namespace play {

class InterruptWatch {
 public:
  // Throws std::runtime_error when the pipe cannot be made, and
  // std::system_error when the thread cannot be started.
  explicit InterruptWatch(std::function<void()> onSignal);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Called from a signal handler (async-signal-safe): the watch alive then
  // calls its function once for it; without one it does nothing.
  static void signalled();

 private:
  void watch();

  std::function<void()> mOnSignal;
  int mRead = -1;
  int mWrite = -1;
  std::thread mThread;
};

}  // namespace play
}  // namespace plenkor
