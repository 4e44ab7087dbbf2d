// A std::mutex that Clang's thread-safety analysis knows as a lock, and the
// guard it can follow: for members whose lock rule the compiler checks.
#pragma once

#include "core/ThreadSafety.h"

#include <atomic>
#include <mutex>
#include <thread>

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

// A Mutex that can say whether the calling thread holds it, for the one lock
// whose steps must know (a step that may run inside its own caller's hold).
// The answer costs a store on every lock and unlock, so only that lock pays.
class PLENKOR_CAPABILITY("mutex") OwnedMutex {
 public:
  OwnedMutex() = default;
  OwnedMutex(const OwnedMutex&) = delete;
  OwnedMutex& operator=(const OwnedMutex&) = delete;

  void lock() PLENKOR_ACQUIRE() PLENKOR_NO_THREAD_SAFETY_ANALYSIS {
    mMutex.lock();
    mOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() PLENKOR_RELEASE() PLENKOR_NO_THREAD_SAFETY_ANALYSIS {
    mOwner.store(std::thread::id(), std::memory_order_relaxed);
    mMutex.unlock();
  }

  // Whether the calling thread holds it; any thread may ask. Only the
  // holder writes its own id, so a thread always reads the truth about
  // itself.
  bool isHeldByCurrentThread() const {
    return mOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mMutex;
  std::atomic<std::thread::id> mOwner{};
};

using MutexLock = ScopedLock<Mutex>;

}  // namespace plenkor
