// A started thread that can be joined and whose scheduling priority can be set.
#pragma once

#include <cstdint>

namespace plenkor {

class PlatformThread {
 public:
  virtual ~PlatformThread() = default;
  // Waits until the thread's body has returned; throws when called from the
  // thread itself.
  virtual void join() = 0;
  // Priority relative to the highest normal level: 0 is the highest normal
  // level, 2 normal, 4 lowest, -13 time-critical, 17 idle.
  virtual void setPriority(int32_t difference) = 0;
};

}  // namespace plenkor
