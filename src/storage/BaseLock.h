// A recursive lock that knows which thread holds it.
#pragma once

#include "core/ThreadSafety.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace plenkor {

// Held by the download coordinator engine and by the download store manager
// around their containers. The members it protects are PLENKOR_GUARDED_BY
// it and the inner steps that expect their caller to hold it
// PLENKOR_REQUIRES it, which Clang checks (scripts/check-thread-safety); the
// owner and the count are atomic so that isHeldByCurrentThread and isFree
// can be asked from any thread without taking the mutex. Every lock is
// matched by one unlock; the owning thread may lock again (the analysis
// counts that as an error, so annotated code takes it once).
class PLENKOR_CAPABILITY("mutex") BaseLock {
 public:
  // Takes the lock for its scope and releases it on every way out of it;
  // the guard the analysis follows.
  using Guard = ScopedLock<BaseLock>;

  // What acquire() returns: the lock, held until the scope ends, released
  // on every way out of it; the analysis cannot follow a guard returned from a
  // function, so code whose members are annotated holds a Guard instead.
  class Held {
   public:
    explicit Held(BaseLock& lock) : mLock(&lock) {}
    ~Held() PLENKOR_NO_THREAD_SAFETY_ANALYSIS {
      if (mLock != nullptr && mLock->isHeldByCurrentThread()) mLock->unlock();
    }
    Held(Held&& other) noexcept : mLock(other.mLock) { other.mLock = nullptr; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;

   private:
    BaseLock* mLock;
  };

  BaseLock() = default;
  virtual ~BaseLock() = default;
  BaseLock(const BaseLock&) = delete;
  BaseLock& operator=(const BaseLock&) = delete;

  virtual void lock() PLENKOR_ACQUIRE();
  virtual void unlock() PLENKOR_RELEASE();
  virtual bool tryLock() PLENKOR_TRY_ACQUIRE(true);
  virtual bool isHeldByCurrentThread() const;
  virtual bool isFree() const;

  // Takes the lock now and returns the guard that releases it when its
  // scope ends: `auto held = mLock.acquire();` holds it until `held` goes.
  Held acquire() PLENKOR_NO_THREAD_SAFETY_ANALYSIS {
    lock();
    return Held(*this);
  }

  // The calling thread's id as the owner field holds it; never 0.
  static uint64_t currentThreadId();

 private:
  void noteOwner();

  std::recursive_mutex mMutex;
  std::atomic<uint64_t> mOwner{0};
  std::atomic<uint32_t> mCount{0};
};

}  // namespace plenkor
