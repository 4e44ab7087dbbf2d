// A std::mutex that Clang's thread-safety analysis knows as a lock, and the
// guard it can follow: for members whose lock rule the compiler checks.
#pragma once

#include "core/ThreadSafety.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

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
  // Takes the lock only when it is free; true when taken.
  bool try_lock() PLENKOR_TRY_ACQUIRE(true) PLENKOR_NO_THREAD_SAFETY_ANALYSIS {
    return mMutex.try_lock();
  }

 private:
  std::mutex mMutex;
};

// A std::shared_mutex the analysis knows: held exclusively by the steps that
// change what it guards and shared by the ones that only read it.
class PLENKOR_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() PLENKOR_ACQUIRE() PLENKOR_NO_THREAD_SAFETY_ANALYSIS { mMutex.lock(); }
  void unlock() PLENKOR_RELEASE() PLENKOR_NO_THREAD_SAFETY_ANALYSIS { mMutex.unlock(); }
  void lock_shared() PLENKOR_ACQUIRE_SHARED() PLENKOR_NO_THREAD_SAFETY_ANALYSIS {
    mMutex.lock_shared();
  }
  void unlock_shared() PLENKOR_RELEASE_SHARED() PLENKOR_NO_THREAD_SAFETY_ANALYSIS {
    mMutex.unlock_shared();
  }

 private:
  std::shared_mutex mMutex;
};

// A shared lock on which a waiting writer holds back new readers, so that a
// change gets its turn while readers on many threads keep coming. Not
// recursive: a reader that takes it again while a writer waits would wait
// for ever. Constant-initialised, so it may guard what is read while the
// library loads.
class PLENKOR_CAPABILITY("mutex") WriterFirstMutex {
 public:
  constexpr WriterFirstMutex() = default;
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock() PLENKOR_ACQUIRE() { ::pthread_rwlock_wrlock(&mLock); }
  void unlock() PLENKOR_RELEASE() { ::pthread_rwlock_unlock(&mLock); }
  void lock_shared() PLENKOR_ACQUIRE_SHARED() { ::pthread_rwlock_rdlock(&mLock); }
  void unlock_shared() PLENKOR_RELEASE_SHARED() { ::pthread_rwlock_unlock(&mLock); }

 private:
  pthread_rwlock_t mLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

using MutexLock = ScopedLock<Mutex>;
using SharedMutexLock = ScopedLock<SharedMutex>;
using SharedMutexReadLock = ScopedSharedLock<SharedMutex>;

// Holds a Mutex for its scope like MutexLock, and may give it back early
// (to call out without it) and take it again; the analysis follows each step.
class PLENKOR_SCOPED_CAPABILITY MutexReleasableLock {
 public:
  explicit MutexReleasableLock(Mutex& mutex) PLENKOR_ACQUIRE(mutex) : mMutex(mutex) {
    mMutex.lock();
  }
  // Takes over a Mutex the caller has just taken (by try_lock).
  MutexReleasableLock(Mutex& mutex, std::adopt_lock_t) PLENKOR_REQUIRES(mutex) : mMutex(mutex) {}
  ~MutexReleasableLock() PLENKOR_RELEASE() {
    if (mHeld) mMutex.unlock();
  }
  MutexReleasableLock(const MutexReleasableLock&) = delete;
  MutexReleasableLock& operator=(const MutexReleasableLock&) = delete;

  void unlock() PLENKOR_RELEASE() {
    mMutex.unlock();
    mHeld = false;
  }
  void lock() PLENKOR_ACQUIRE() {
    mMutex.lock();
    mHeld = true;
  }

 private:
  Mutex& mMutex;
  bool mHeld = true;
};

// A condition variable whose waits take the Mutex the caller holds, so the
// analysis sees the lock held around each wait and around the predicate
// (write the predicate's lambda with PLENKOR_REQUIRES of the same lock). A
// wait without a predicate may wake early: its caller checks again in a loop.
class ConditionVariable {
 public:
  void wait(Mutex& mutex) PLENKOR_REQUIRES(mutex) { mCondition.wait(mutex); }
  template <typename Clock, typename Duration>
  void waitUntil(Mutex& mutex, std::chrono::time_point<Clock, Duration> deadline)
      PLENKOR_REQUIRES(mutex) {
    mCondition.wait_until(mutex, deadline);
  }
  template <typename Predicate>
  void wait(Mutex& mutex, Predicate done) PLENKOR_REQUIRES(mutex) {
    mCondition.wait(mutex, done);
  }
  // False when the time ran out before done() held.
  template <typename Rep, typename Period, typename Predicate>
  bool waitFor(Mutex& mutex, std::chrono::duration<Rep, Period> limit, Predicate done)
      PLENKOR_REQUIRES(mutex) {
    return mCondition.wait_for(mutex, limit, done);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool waitUntil(Mutex& mutex, std::chrono::time_point<Clock, Duration> deadline, Predicate done)
      PLENKOR_REQUIRES(mutex) {
    return mCondition.wait_until(mutex, deadline, done);
  }
  void notifyOne() { mCondition.notify_one(); }
  void notifyAll() { mCondition.notify_all(); }

 private:
  std::condition_variable_any mCondition;
};

}  // namespace plenkor
