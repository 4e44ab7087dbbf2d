// The download lock: recursion, ownership and tries from other threads.
#include "storage/BaseLock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace plenkor {
namespace {

// Checks a recursive lock by its observable state: who holds it, whether it is free, and whether
// another thread can take it. This helper runs a question on a new thread and blocks until it is
// answered. The questions use tryLock(), since a blocking lock() there would wait for a test
// thread that is itself waiting.
bool onOtherThread(const std::function<bool()>& fn) {
  return std::async(std::launch::async, fn).get();
}

TEST(BaseLockTest, TakenTwiceIsFreeOnlyAfterTheSecondUnlock) {
  BaseLock lock;
  EXPECT_TRUE(lock.isFree());
  lock.lock();
  lock.lock();
  EXPECT_TRUE(lock.isHeldByCurrentThread());
  lock.unlock();
  EXPECT_FALSE(lock.isFree());
  EXPECT_TRUE(lock.isHeldByCurrentThread());
  EXPECT_FALSE(onOtherThread([&] { return lock.tryLock(); }));
  lock.unlock();
  EXPECT_TRUE(lock.isFree());
  EXPECT_FALSE(lock.isHeldByCurrentThread());
}

TEST(BaseLockTest, OnlyTheOwnerHoldsItAndAFailedTryChangesNothing) {
  BaseLock lock;
  lock.lock();
  EXPECT_FALSE(onOtherThread([&] { return lock.isHeldByCurrentThread(); }));
  EXPECT_FALSE(onOtherThread([&] { return lock.tryLock(); }));
  // The failed try left owner and count alone: one unlock frees it.
  EXPECT_TRUE(lock.isHeldByCurrentThread());
  lock.unlock();
  EXPECT_TRUE(lock.isFree());

  EXPECT_TRUE(onOtherThread([&] {
    const bool taken = lock.tryLock();
    const bool held = lock.isHeldByCurrentThread();
    // Unlocked by the thread that took it, because ownership belongs to that thread and it ends
    // with this function.
    lock.unlock();
    return taken && held;
  }));
  EXPECT_TRUE(lock.isFree());
}

TEST(BaseLockTest, AcquiredLockIsReleasedOnEveryWayOut) {
  BaseLock lock;
  const auto leaveEarly = [&](bool early) {
    auto held = lock.acquire();
    EXPECT_TRUE(lock.isHeldByCurrentThread());
    if (early) return;
    // A nested hold: two releases must happen on return, or the lock is not free afterwards.
    auto again = lock.acquire();
  };
  leaveEarly(true);
  EXPECT_TRUE(lock.isFree());
  leaveEarly(false);
  EXPECT_TRUE(lock.isFree());
  // Stack unwinding has to release the lock before the exception is caught.
  EXPECT_THROW(
      {
        auto held = lock.acquire();
        throw std::runtime_error("thrown while held");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.isFree());
  EXPECT_TRUE(onOtherThread([&] {
    const bool taken = lock.tryLock();
    if (taken) lock.unlock();
    return taken;
  }));
}

TEST(BaseLockTest, GuardHoldsItForItsScopeAndReleasesOnAThrow) {
  BaseLock lock;
  {
    BaseLock::Guard held(lock);
    EXPECT_TRUE(lock.isHeldByCurrentThread());
    EXPECT_FALSE(onOtherThread([&] {
      const bool taken = lock.tryLock();
      // Should the try wrongly succeed, the lock is given back before its thread ends.
      if (taken) lock.unlock();
      return taken;
    }));
  }
  EXPECT_TRUE(lock.isFree());
  EXPECT_THROW(
      {
        BaseLock::Guard held(lock);
        throw std::runtime_error("thrown while held");
      },
      std::runtime_error);
  EXPECT_TRUE(lock.isFree());
}

}  // namespace
}  // namespace plenkor
