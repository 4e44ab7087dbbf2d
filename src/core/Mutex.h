// A std::mutex that Clang's thread-safety analysis knows as a lock, and the
// guard it can follow: for members whose lock rule the compiler checks.
#pragma once

#include "core/ThreadSafety.h"

#include <mutex>

namespace plenkor {

class PLENKOR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The analysis does not know mMutex as this lock; the declarations say
  // what each step does to it.
  void lock() PLENKOR_ACQUIRE() PLENKOR_NO_THREAD_SAFETY_ANALYSIS { mMutex.lock(); }
  void unlock() PLENKOR_RELEASE() PLENKOR_NO_THREAD_SAFETY_ANALYSIS { mMutex.unlock(); }

 private:
  std::mutex mMutex;
};

using MutexLock = ScopedLock<Mutex>;

}  // namespace plenkor
