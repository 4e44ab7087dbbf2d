// Real time on the monotonic clock.
#pragma once

#include "core/Clock.h"
#include "platform/audio/AudioDeviceClock.h"

namespace plenkor {

class SteadyAudioDeviceClock : public AudioDeviceClock {
 public:
  // `clock` must outlive this one.
  explicit SteadyAudioDeviceClock(const Clock& clock = systemClock()) : mClock(clock) {}

  int64_t nowNanos() const override;
  int64_t waitNanosUntil(int64_t deadline) const override;
  void addWaker(AudioWaker*) override {}
  void removeWaker(AudioWaker*) override {}

 private:
  const Clock& mClock;
};

}  // namespace plenkor
