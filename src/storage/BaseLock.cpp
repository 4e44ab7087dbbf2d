#include "storage/BaseLock.h"

namespace plenkor {

uint64_t BaseLock::currentThreadId() {
  static std::atomic<uint64_t> nextId{1};
  thread_local const uint64_t id = nextId.fetch_add(1);
  return id;
}

void BaseLock::noteOwner() {
  mOwner.store(currentThreadId());
  mCount.fetch_add(1);
}

// The three steps below take and give back mMutex, which the analysis does
// not know as this lock; their declarations say what they do to it.
void BaseLock::lock() PLENKOR_NO_THREAD_SAFETY_ANALYSIS {
  mMutex.lock();
  noteOwner();
}

void BaseLock::unlock() PLENKOR_NO_THREAD_SAFETY_ANALYSIS {
  if (mCount.load() != 0 && mCount.fetch_sub(1) == 1) mOwner.store(0);
  mMutex.unlock();
}

bool BaseLock::tryLock() PLENKOR_NO_THREAD_SAFETY_ANALYSIS {
  if (!mMutex.try_lock()) return false;
  noteOwner();
  return true;
}

bool BaseLock::isHeldByCurrentThread() const { return mOwner.load() == currentThreadId(); }

bool BaseLock::isFree() const { return mOwner.load() == 0; }

}  // namespace plenkor
