/*
 * Runs the retry loop behind a lost device. deviceLost and deviceBack only flip a flag under the
 * mutex and wake the worker, which copies the flag, probes when a try is due and otherwise sleeps
 * in poll. Two wakers end that sleep: one for flag changes and shutdown, the other for a clock
 * moved by hand. The probe and the return action run with the mutex released.
 */
#include "platform/audio/AudioDeviceReturnWatch.h"

#include "core/ThreadName.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace plenkor {

// From 0 the waits run 50, 100, 200, 400 and then 500 ms, where they stay.
int64_t AudioDeviceReturnWatch::nextDelayNanos(int64_t previous) {
  if (previous <= 0) return kFirstDelayNanos;
  return std::min(previous * 2, kLongestDelayNanos);
}

AudioDeviceReturnWatch::AudioDeviceReturnWatch(std::function<bool()> probe,
                                               std::function<void()> onReturn,
                                               std::shared_ptr<AudioDeviceClock> clock)
    : mProbe(std::move(probe)), mOnReturn(std::move(onReturn)), mClock(std::move(clock)) {
  mClock->addWaker(&mClockWaker);
  mThread = std::thread([this] { run(); });
}

AudioDeviceReturnWatch::~AudioDeviceReturnWatch() {
  {
    MutexLock lock(mMutex);
    mStopping = true;
  }
  mKick.wake();
  if (mThread.joinable()) mThread.join();
  // The clock holds a plain pointer to the waker, so it is taken back before the member is
  // destroyed.
  mClock->removeWaker(&mClockWaker);
}

void AudioDeviceReturnWatch::deviceLost() {
  {
    MutexLock lock(mMutex);
    // A repeated report keeps the first loss time, so the schedule does not start over.
    if (mWatching) return;
    mWatching = true;
    mLostAt = mClock->nowNanos();
  }
  mKick.wake();
}

void AudioDeviceReturnWatch::deviceBack() {
  {
    MutexLock lock(mMutex);
    if (!mWatching) return;
    mWatching = false;
  }
  mKick.wake();
}

bool AudioDeviceReturnWatch::isWatching() {
  MutexLock lock(mMutex);
  return mWatching;
}

void AudioDeviceReturnWatch::run() {
  nameCurrentThread("plenkor-devwait");
  int64_t delay = 0;
  int64_t nextTry = -1;
  for (;;) {
    bool watching = false;
    int64_t lostAt = 0;
    {
      MutexLock lock(mMutex);
      if (mStopping) return;
      watching = mWatching;
      lostAt = mLostAt;
    }
    int timeoutMillis = -1;
    if (!watching) {
      delay = 0;
      nextTry = -1;
    } else {
      const int64_t now = mClock->nowNanos();
      // Each try is timed from the loss and the tries before it, not from
      // when this thread got round to it.
      if (nextTry < 0) {
        delay = nextDelayNanos(0);
        nextTry = lostAt + delay;
      }
      if (now >= nextTry) {
        if (mProbe()) {
          bool announce = false;
          {
            MutexLock lock(mMutex);
            // The exchange settles a race with deviceBack: if that cleared the flag during the
            // probe, nothing is announced.
            announce = std::exchange(mWatching, false);
          }
          if (announce) mOnReturn();
          continue;
        }
        delay = nextDelayNanos(delay);
        // Lost at 0, tries fall due at 50, 150 and 350 ms. A thread that wakes late, at 400 ms for
        // the first, makes the second due at 400 and drops the overdue time.
        nextTry = std::max(nextTry + delay, now);
      }
      const int64_t wait = mClock->waitNanosUntil(nextTry);
      // Rounded up, so 1 ns waits 1 ms; rounding down would make poll return before the deadline
      // and spin. A wait of -1 keeps the endless time-out.
      if (wait >= 0) timeoutMillis = static_cast<int>((wait + 999'999) / 1'000'000);
    }
    pollfd descriptors[] = {{mKick.descriptor(), POLLIN, 0}, {mClockWaker.descriptor(), POLLIN, 0}};
    if (::poll(descriptors, 2, timeoutMillis) > 0) {
      if (descriptors[0].revents & POLLIN) mKick.drain();
      if (descriptors[1].revents & POLLIN) mClockWaker.drain();
    }
  }
}

}  // namespace plenkor
