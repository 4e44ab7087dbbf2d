// Real time on the monotonic clock.
#pragma once

#include "platform/audio/AudioDeviceClock.h"

namespace plenkor {

class SteadyAudioDeviceClock : public AudioDeviceClock {
 public:
  int64_t nowNanos() const override;
  int64_t waitNanosUntil(int64_t deadline) const override;
  void addWaker(AudioWaker*) override {}
  void removeWaker(AudioWaker*) override {}
};

}  // namespace plenkor
