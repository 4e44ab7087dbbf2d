// What a platform thread runs: the whole body of one thread.
#pragma once

namespace plenkor {

class ThreadRunnable {
 public:
  virtual ~ThreadRunnable() = default;
  virtual void run() = 0;
};

}  // namespace plenkor
