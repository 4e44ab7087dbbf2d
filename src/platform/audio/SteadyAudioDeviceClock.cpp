#include "platform/audio/SteadyAudioDeviceClock.h"

#include "core/MonotonicClock.h"

namespace plenkor {

int64_t SteadyAudioDeviceClock::nowNanos() const { return MonotonicClock::now(); }

int64_t SteadyAudioDeviceClock::waitNanosUntil(int64_t deadline) const {
  const int64_t now = nowNanos();
  return deadline > now ? deadline - now : 0;
}

}  // namespace plenkor
