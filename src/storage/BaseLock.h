// A recursive lock that knows which thread holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace plenkor {

// Held by the download coordinator engine and by the download store manager
// around their containers. Inner steps that expect their caller to hold the
// lock ask isHeldByCurrentThread; the owner and the count are atomic so that
// this, and isFree, can be asked from any thread without taking the mutex.
// Every lock is matched by one unlock; the owning thread may lock again.
class BaseLock {
 public:
  // Releases the lock when the scope ends, on every way out of it.
  class ScopedUnlock {
   public:
    explicit ScopedUnlock(BaseLock& lock) : mLock(&lock) {}
    ~ScopedUnlock() {
      if (mLock != nullptr && mLock->isHeldByCurrentThread()) mLock->unlock();
    }
    ScopedUnlock(ScopedUnlock&& other) noexcept : mLock(other.mLock) { other.mLock = nullptr; }
    ScopedUnlock(const ScopedUnlock&) = delete;
    ScopedUnlock& operator=(const ScopedUnlock&) = delete;
    ScopedUnlock& operator=(ScopedUnlock&&) = delete;

   private:
    BaseLock* mLock;
  };

  BaseLock() = default;
  virtual ~BaseLock() = default;
  BaseLock(const BaseLock&) = delete;
  BaseLock& operator=(const BaseLock&) = delete;

  virtual void lock();
  virtual void unlock();
  virtual bool tryLock();
  virtual bool isHeldByCurrentThread() const;
  virtual bool isFree() const;

  // LOCKS now, and returns the guard that unlocks when its scope ends:
  // `auto held = mLock.scopedUnlock();` holds the lock until `held` goes.
  ScopedUnlock scopedUnlock() {
    lock();
    return ScopedUnlock(*this);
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
