// A function that a test may put in the place of a system source (a clock),
// so that what is measured by it follows the test's hand instead of the
// machine's speed.
#pragma once

#include "core/Mutex.h"
#include "core/ThreadSafety.h"

#include <functional>
#include <memory>
#include <utility>

namespace plenkor {

// Any thread: a reader keeps the function it took while a test replaces it.
template <typename Result>
class ReplaceableSource {
 public:
  using Function = std::function<Result()>;

  // The replacement's answer, or the system source's without one.
  template <typename SystemSource>
  Result read(SystemSource&& system) const {
    std::shared_ptr<const Function> current;
    {
      MutexLock lock(mMutex);
      current = mFunction;
    }
    if (current) return (*current)();
    return std::forward<SystemSource>(system)();
  }

  // An empty function restores the system source.
  void replace(Function function) {
    std::shared_ptr<const Function> next;
    if (function) next = std::make_shared<const Function>(std::move(function));
    MutexLock lock(mMutex);
    mFunction = std::move(next);
  }

 private:
  mutable Mutex mMutex;
  std::shared_ptr<const Function> mFunction PLENKOR_GUARDED_BY(mMutex);
};

}  // namespace plenkor
