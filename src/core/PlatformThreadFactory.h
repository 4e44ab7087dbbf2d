// Makes the threads that run Dispatcher pools; the engine supplies it so the
// Dispatcher never starts threads itself.
#pragma once

#include <memory>
#include <string>

namespace plenkor {

class PlatformThread;
class ThreadRunnable;

class PlatformThreadFactory {
 public:
  virtual ~PlatformThreadFactory() = default;
  // Returns a thread that has already started calling runnable->run().
  virtual std::shared_ptr<PlatformThread> createThread(
      const std::string& name, std::shared_ptr<ThreadRunnable> runnable) = 0;
};

}  // namespace plenkor
