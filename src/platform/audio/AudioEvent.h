// An auto-reset event that a thread can wait on together with others: the
// stand-in for the event objects that an audio client signals when buffer
// space is free and that stop a render thread.
#pragma once

#include "core/Mutex.h"
#include "platform/audio/AudioEventSource.h"
#include "platform/audio/AudioWaker.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace plenkor {

class AudioEvent {
 public:
  // Not signalled. Throws std::system_error when no descriptor is left.
  AudioEvent() = default;
  AudioEvent(const AudioEvent&) = delete;
  AudioEvent& operator=(const AudioEvent&) = delete;

  // Signals the event; one waiter takes the signal and the event is reset.
  void set() {
    mSignalled.store(true, std::memory_order_release);
    mWaker.wake();
  }
  // Drops a signal nobody took.
  void reset() {
    mSignalled.store(false, std::memory_order_release);
    mWaker.drain();
  }

  // Devices that signal this event (an audio client given the event) attach
  // themselves; a source is asked during every wait until it is detached.
  // Returns false when all slots are taken.
  bool attachSource(std::shared_ptr<AudioEventSource> source);
  void detachSource(const AudioEventSource* source);

  // Waits without time-out until one of the events is signalled and returns
  // its index; the lowest index wins when several are. The signal is taken.
  // Returns -1 when the wait itself fails (errno tells why). A source whose
  // deadline has already passed is asked at once, without a poll: a device
  // rendering as fast as it is fed would otherwise make a system call for
  // every period only to learn that nothing else happened.
  static int waitForAny(AudioEvent* const* events, size_t count);

  static constexpr size_t kMaxSources = 4;
  static constexpr size_t kMaxWaitEvents = 4;

 private:
  // Whether the event is set: the waker only ends a poll, so a wait that
  // skips the poll still sees every set.
  std::atomic<bool> mSignalled{false};
  AudioWaker mWaker PLENKOR_NOT_GUARDED("a descriptor whose wake and drain any thread may call");
  Mutex mSourcesMutex;
  std::array<std::shared_ptr<AudioEventSource>, kMaxSources> mSources
      PLENKOR_GUARDED_BY(mSourcesMutex);
};

}  // namespace plenkor
