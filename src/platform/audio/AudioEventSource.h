// Something besides AudioEvent::set that can make an audio event ready: a
// device whose buffer has room again. The device hands its descriptors and
// deadline to the waiting thread, so that the thread that renders waits on
// the device directly instead of on a helper thread.
#pragma once

#include <poll.h>

#include <cstdint>

namespace plenkor {

class AudioEventSource {
 public:
  virtual ~AudioEventSource() = default;

  // Writes at most `capacity` descriptors to poll and returns how many.
  virtual int pollDescriptors(pollfd* descriptors, int capacity) = 0;

  // Nanoseconds, on the monotonic clock, after which checkReady should be
  // asked even without descriptor activity; -1 for no such deadline.
  virtual int64_t timeoutNanos() = 0;

  // Asked after every wait with the descriptors it gave (revents filled in);
  // true when the event counts as signalled. It may consume what woke it.
  virtual bool checkReady(const pollfd* descriptors, int count) = 0;
};

}  // namespace plenkor
