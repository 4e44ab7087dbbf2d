// Lock rules the compiler checks: Clang's thread-safety attributes, which
// scripts/check-thread-safety turns into errors (nothing under other
// compilers), and ScopedLock and ScopedSharedLock, the guards the analysis
// follows.
#pragma once

// A lock type is a CAPABILITY; its guard, which takes it in the constructor
// and gives it back in the destructor, a SCOPED_CAPABILITY. A member a lock
// protects is GUARDED_BY it (PT_GUARDED_BY: what a pointer member points to);
// a step that needs its caller to hold the lock REQUIRES it, one that takes
// the lock itself EXCLUDES it; ACQUIRE and RELEASE mark the steps that take
// and give back a lock without a scope. A lock that readers may hold shared
// also has the shared forms: REQUIRES_SHARED for a step that only reads what
// the lock guards, ACQUIRE_SHARED and RELEASE_SHARED, and the guard
// ScopedSharedLock. NO_THREAD_SAFETY_ANALYSIS is for the few bodies the
// analysis cannot follow, with a comment saying why.
//
// In a class that owns a lock, every other member says how it is kept, or
// scripts/check-thread-safety fails: GUARDED_BY a lock, or const, a
// reference, atomic, a lock or condition itself; else NOT_GUARDED("why"),
// the reason no lock is needed in words (set before the threads that read it
// start; touched by one thread alone, which it names). The reason is part of
// the mark: the check reads it from Clang's view of the member.
#if defined(__clang__)
#define PLENKOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLENKOR_THREAD_ANNOTATION(x)
#endif

#define PLENKOR_CAPABILITY(name) PLENKOR_THREAD_ANNOTATION(capability(name))
#define PLENKOR_SCOPED_CAPABILITY PLENKOR_THREAD_ANNOTATION(scoped_lockable)
#define PLENKOR_GUARDED_BY(lock) PLENKOR_THREAD_ANNOTATION(guarded_by(lock))
#define PLENKOR_PT_GUARDED_BY(lock) PLENKOR_THREAD_ANNOTATION(pt_guarded_by(lock))
#define PLENKOR_REQUIRES(...) PLENKOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PLENKOR_EXCLUDES(...) PLENKOR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PLENKOR_ACQUIRE(...) PLENKOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PLENKOR_RELEASE(...) PLENKOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PLENKOR_REQUIRES_SHARED(...) \
  PLENKOR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define PLENKOR_ACQUIRE_SHARED(...) \
  PLENKOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define PLENKOR_RELEASE_SHARED(...) \
  PLENKOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define PLENKOR_TRY_ACQUIRE(...) PLENKOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define PLENKOR_NO_THREAD_SAFETY_ANALYSIS PLENKOR_THREAD_ANNOTATION(no_thread_safety_analysis)
#define PLENKOR_NOT_GUARDED(why) PLENKOR_THREAD_ANNOTATION(annotate("plenkor-not-guarded: " why))

namespace plenkor {

// Holds a lock (any type with lock() and unlock() that is a CAPABILITY) for
// its scope, on every way out of it; the guard the analysis follows.
template <typename Lock>
class PLENKOR_SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(Lock& lock) PLENKOR_ACQUIRE(lock) : mLock(lock) { mLock.lock(); }
  ~ScopedLock() PLENKOR_RELEASE() { mLock.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Lock& mLock;
};

// Holds the capability C::current of a thread or a sequence for its scope:
// a turn that only `Maker`, which runs the code on that thread, can make.
// A step that takes a turn as its parameter therefore runs there, even
// when it is reached through a pointer the analysis does not follow.
template <typename C, typename Maker>
class PLENKOR_SCOPED_CAPABILITY CapabilityTurn {
 public:
  ~CapabilityTurn() PLENKOR_RELEASE() {}
  CapabilityTurn(const CapabilityTurn&) = delete;
  CapabilityTurn& operator=(const CapabilityTurn&) = delete;

 private:
  friend Maker;
  CapabilityTurn() PLENKOR_ACQUIRE(C::current) {}
};

// Holds a lock shared (any CAPABILITY with lock_shared() and unlock_shared())
// for its scope, on every way out of it.
template <typename Lock>
class PLENKOR_SCOPED_CAPABILITY ScopedSharedLock {
 public:
  explicit ScopedSharedLock(Lock& lock) PLENKOR_ACQUIRE_SHARED(lock) : mLock(lock) {
    mLock.lock_shared();
  }
  ~ScopedSharedLock() PLENKOR_RELEASE() { mLock.unlock_shared(); }
  ScopedSharedLock(const ScopedSharedLock&) = delete;
  ScopedSharedLock& operator=(const ScopedSharedLock&) = delete;

 private:
  Lock& mLock;
};

}  // namespace plenkor
