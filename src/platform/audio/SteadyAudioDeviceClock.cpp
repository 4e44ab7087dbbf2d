/*
 * Reads a borrowed clock and turns a deadline into the nanoseconds left, or 0 once it has passed.
 */
#include "platform/audio/SteadyAudioDeviceClock.h"

namespace plenkor {

int64_t SteadyAudioDeviceClock::nowNanos() const { return mClock.monotonicNanos(); }

int64_t SteadyAudioDeviceClock::waitNanosUntil(int64_t deadline) const {
  const int64_t now = nowNanos();
  return deadline > now ? deadline - now : 0;
}

}  // namespace plenkor
