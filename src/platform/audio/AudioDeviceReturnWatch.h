// Watches for a lost output device to come back. ALSA tells nothing when a
// device (or the sound server behind it) appears again, so once a stream
// reports its device lost, a thread of its own tries the device again and
// again, first after kFirstDelayNanos and then at twice the last wait, up to
// kLongestDelayNanos between tries. The first try that succeeds ends the
// watch and calls the return action, which announces the device as the
// default device again. Time comes from a device clock, so that tests move
// it by hand.
#pragma once

#include "core/Mutex.h"
#include "platform/audio/AudioDeviceClock.h"
#include "platform/audio/AudioWaker.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace plenkor {

class AudioDeviceReturnWatch {
 public:
  static constexpr int64_t kFirstDelayNanos = 50'000'000;
  static constexpr int64_t kLongestDelayNanos = 500'000'000;

  // The wait before the try that follows a wait of `previous` nanoseconds
  // (0 before the first try).
  static int64_t nextDelayNanos(int64_t previous);

  // `probe` answers whether the device opens now; `onReturn` runs on the
  // watch's thread when it does. Both must not call back into the watch.
  AudioDeviceReturnWatch(std::function<bool()> probe, std::function<void()> onReturn,
                         std::shared_ptr<AudioDeviceClock> clock);
  // Ends the thread; a try or a return action in progress finishes first.
  ~AudioDeviceReturnWatch();

  AudioDeviceReturnWatch(const AudioDeviceReturnWatch&) = delete;
  AudioDeviceReturnWatch& operator=(const AudioDeviceReturnWatch&) = delete;

  // The device was lost: tries start, or go on when they already run.
  void deviceLost();
  // The device was opened again without the watch (the stream that lost it
  // reopened it): tries end, and a try that opens it meanwhile announces
  // nothing, so that a device in use is not replaced by itself.
  void deviceBack();
  // Whether tries are running.
  bool isWatching();

 private:
  void run();

  const std::function<bool()> mProbe;
  const std::function<void()> mOnReturn;
  const std::shared_ptr<AudioDeviceClock> mClock;
  AudioWaker mKick PLENKOR_NOT_GUARDED("a descriptor whose wake and drain any thread may call");
  AudioWaker mClockWaker
      PLENKOR_NOT_GUARDED("a descriptor whose wake and drain any thread may call");
  Mutex mMutex;
  bool mWatching PLENKOR_GUARDED_BY(mMutex) = false;
  bool mStopping PLENKOR_GUARDED_BY(mMutex) = false;
  int64_t mLostAt PLENKOR_GUARDED_BY(mMutex) = 0;
  std::thread mThread PLENKOR_NOT_GUARDED("started by the constructor, joined by the destructor");
};

}  // namespace plenkor
