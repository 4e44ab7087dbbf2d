// The time base of the simulated audio devices: how far playback has moved.
// The steady clock plays in real time; a manual clock moves only when a test
// advances it, which makes device timing deterministic.
#pragma once

#include <cstdint>

namespace plenkor {

class AudioWaker;

class AudioDeviceClock {
 public:
  virtual ~AudioDeviceClock() = default;

  virtual int64_t nowNanos() const = 0;

  // Real nanoseconds until the clock reaches `deadline` (0 when it has);
  // -1 when only an explicit advance can move it there.
  virtual int64_t waitNanosUntil(int64_t deadline) const = 0;

  // Woken each time the clock is moved by hand, so that a waiting render
  // thread looks at the clock again. Removed before it is destroyed.
  virtual void addWaker(AudioWaker* waker) = 0;
  virtual void removeWaker(AudioWaker* waker) = 0;
};

}  // namespace plenkor
