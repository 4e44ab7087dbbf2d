// A device clock that moves only when advanced: simulated devices play
// exactly as much as the test lets time pass.
#pragma once

#include "core/Mutex.h"
#include "platform/audio/AudioDeviceClock.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace plenkor {

class ManualAudioDeviceClock : public AudioDeviceClock {
 public:
  explicit ManualAudioDeviceClock(int64_t startNanos = 0) : mNow(startNanos) {}

  int64_t nowNanos() const override { return mNow.load(std::memory_order_acquire); }
  int64_t waitNanosUntil(int64_t deadline) const override;
  void addWaker(AudioWaker* waker) override;
  void removeWaker(AudioWaker* waker) override;

  // Moves the clock forward and wakes every waiting device.
  void advanceNanos(int64_t nanos);
  void advanceMillis(int64_t millis) { advanceNanos(millis * 1000000); }

 private:
  std::atomic<int64_t> mNow;
  Mutex mWakersMutex;
  std::vector<AudioWaker*> mWakers PLENKOR_GUARDED_BY(mWakersMutex);
};

}  // namespace plenkor
