/*
 * Keeps a time that only advanceNanos moves, and signals borrowed wakers under the mutex that also
 * guards adding and removing them.
 */
#include "platform/audio/ManualAudioDeviceClock.h"

#include "platform/audio/AudioWaker.h"

#include <algorithm>

namespace plenkor {

int64_t ManualAudioDeviceClock::waitNanosUntil(int64_t deadline) const {
  // Real time says nothing about a clock moved by hand, so a future deadline gives -1 instead of a
  // delay.
  return deadline <= nowNanos() ? 0 : -1;
}

void ManualAudioDeviceClock::addWaker(AudioWaker* waker) {
  MutexLock lock(mWakersMutex);
  mWakers.push_back(waker);
}

void ManualAudioDeviceClock::removeWaker(AudioWaker* waker) {
  MutexLock lock(mWakersMutex);
  mWakers.erase(std::remove(mWakers.begin(), mWakers.end(), waker), mWakers.end());
}

void ManualAudioDeviceClock::advanceNanos(int64_t nanos) {
  // Time moves before the wakers fire, so a woken thread that reads the clock finds the new time.
  if (nanos > 0) mNow.fetch_add(nanos, std::memory_order_acq_rel);
  MutexLock lock(mWakersMutex);
  for (AudioWaker* waker : mWakers) waker->wake();
}

}  // namespace plenkor
