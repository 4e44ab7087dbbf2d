/*
 * Lets one thread wait on several events, each made ready by its own flag or by an attached
 * source. A wait gathers the descriptors of wakers and sources into one flat array, polls up to
 * the nearest source deadline, then asks the events in index order and loops until one is ready.
 * It works on copies of the source pointers, so a source detached meanwhile stays alive while it
 * is being asked.
 */
#include "platform/audio/AudioEvent.h"

#include <cerrno>
#include <ctime>

namespace plenkor {
namespace {

// Also sizes the poll array: 4 events * (1 waker + 4 sources * 8) gives 132 entries.
constexpr int kMaxDescriptorsPerSource = 8;

}  // namespace

bool AudioEvent::attachSource(std::shared_ptr<AudioEventSource> source) {
  MutexLock lock(mSourcesMutex);
  for (auto& slot : mSources) {
    if (!slot) {
      slot = std::move(source);
      return true;
    }
  }
  return false;
}

void AudioEvent::detachSource(const AudioEventSource* source) {
  std::shared_ptr<AudioEventSource> released;
  {
    MutexLock lock(mSourcesMutex);
    for (auto& slot : mSources) {
      // Moving from the slot empties it for the next attach; a source attached twice leaves both
      // slots.
      if (slot.get() == source) released = std::move(slot);
    }
  }
  // The last reference may go here, outside the lock.
}

int AudioEvent::waitForAny(AudioEvent* const* events, size_t count) {
  if (count == 0 || count > kMaxWaitEvents) {
    errno = EINVAL;
    return -1;
  }
  // Remembers where each event's entries lie in the flat array, so that revents can be handed back
  // to the right source.
  struct Watched {
    std::array<std::shared_ptr<AudioEventSource>, kMaxSources> sources;
    std::array<int, kMaxSources> firstDescriptor{};
    std::array<int, kMaxSources> descriptorCount{};
    int eventDescriptor = 0;
  };
  std::array<Watched, kMaxWaitEvents> watched;
  std::array<pollfd, kMaxWaitEvents*(1 + kMaxSources * kMaxDescriptorsPerSource)> descriptors;

  for (;;) {
    int used = 0;
    int64_t timeout = -1;
    for (size_t i = 0; i < count; ++i) {
      Watched& entry = watched[i];
      {
        MutexLock lock(events[i]->mSourcesMutex);
        // Copied under the lock, so the calls into the sources below run without it.
        entry.sources = events[i]->mSources;
      }
      entry.eventDescriptor = used;
      descriptors[used++] = pollfd{events[i]->mWaker.descriptor(), POLLIN, 0};
      for (size_t s = 0; s < kMaxSources; ++s) {
        // An event whose only source gives 2 descriptors has its waker at 0 and the source at 1
        // and 2; the next event's waker is at 3.
        entry.firstDescriptor[s] = used;
        entry.descriptorCount[s] = 0;
        if (!entry.sources[s]) continue;
        const int got =
            entry.sources[s]->pollDescriptors(&descriptors[used], kMaxDescriptorsPerSource);
        entry.descriptorCount[s] = got > 0 ? got : 0;
        used += entry.descriptorCount[s];
        const int64_t sourceTimeout = entry.sources[s]->timeoutNanos();
        // The shortest deadline wins and -1 is passed over: 5 ms, -1 and 2 ms give 2 ms.
        if (sourceTimeout >= 0 && (timeout < 0 || sourceTimeout < timeout)) timeout = sourceTimeout;
      }
    }

    if (timeout == 0) {
      // Due now: the sources are asked with nothing polled, and a set event
      // shows in its flag.
      for (int d = 0; d < used; ++d) descriptors[d].revents = 0;
    } else {
      timespec limit{};
      if (timeout > 0) {
        limit.tv_sec = static_cast<time_t>(timeout / 1000000000);
        limit.tv_nsec = static_cast<long>(timeout % 1000000000);
      }
      const int polled = ::ppoll(descriptors.data(), static_cast<nfds_t>(used),
                                 timeout >= 0 ? &limit : nullptr, nullptr);
      // An interrupting signal is no failure: the checks below run and the loop waits again.
      if (polled < 0 && errno != EINTR) return -1;
    }

    for (size_t i = 0; i < count; ++i) {
      Watched& entry = watched[i];
      // Drained before the flag is taken. The other way round, a set between the two steps would
      // leave its flag up with its wake swallowed, and the next poll could sleep through it.
      if (descriptors[entry.eventDescriptor].revents & POLLIN) events[i]->mWaker.drain();
      if (events[i]->mSignalled.exchange(false, std::memory_order_acq_rel)) {
        // A wake written after the drain above is left over; the next wait
        // drains it and finds the flag clear.
        return static_cast<int>(i);
      }
      for (size_t s = 0; s < kMaxSources; ++s) {
        if (!entry.sources[s]) continue;
        // Asked whatever ended the wait. Returning at the first ready source leaves later ones
        // unasked until the next call.
        if (entry.sources[s]->checkReady(&descriptors[entry.firstDescriptor[s]],
                                         entry.descriptorCount[s])) {
          return static_cast<int>(i);
        }
      }
    }
  }
}

}  // namespace plenkor
