/*
 * Moves the calling thread to SCHED_FIFO and back, and reads or sets its nice value. join notes
 * the old policy and priority before changing them, and revert needs that record to restore them.
 * A failure leaves an errno-style code in error; success does not touch it.
 */
#include "platform/audio/ProAudioThreadClass.h"

#include "core/ThreadImpl.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace plenkor {

ProAudioThreadClass::Registration ProAudioThreadClass::join(int& error) {
  Registration registration;
  const pthread_t self = ::pthread_self();
  sched_param previous{};
  int policy = 0;
  int result = ::pthread_getschedparam(self, &policy, &previous);
  if (result != 0) {
    // The pthread calls return their error code, whereas getpriority and setpriority further down
    // report through errno.
    error = result;
    return registration;
  }
  sched_param raised{};
  raised.sched_priority = kRealtimePriority;
  result = ::pthread_setschedparam(self, SCHED_FIFO, &raised);
  if (result != 0) {
    error = result;
    return registration;
  }
  // Set only once the new policy is in force, so revert answers EINVAL for the registration of a
  // refused join.
  registration.mValid = true;
  registration.mThread = self;
  registration.mPolicy = policy;
  registration.mPriority = previous.sched_priority;
  return registration;
}

bool ProAudioThreadClass::revert(const Registration& registration, int& error) {
  if (!registration.mValid) {
    error = EINVAL;
    return false;
  }
  // The record describes the thread that joined; another thread gets EPERM and no scheduling
  // changes.
  if (!::pthread_equal(registration.mThread, ::pthread_self())) {
    error = EPERM;
    return false;
  }
  sched_param previous{};
  previous.sched_priority = registration.mPriority;
  const int result = ::pthread_setschedparam(registration.mThread, registration.mPolicy, &previous);
  if (result != 0) {
    error = result;
    return false;
  }
  return true;
}

bool ProAudioThreadClass::readNice(int& nice, int& error) {
  // -1 is also a valid nice value, so errno tells failure apart.
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (value == -1 && errno != 0) {
    error = errno;
    return false;
  }
  nice = value;
  return true;
}

bool ProAudioThreadClass::setNice(int nice, int& error) {
  // On Linux the nice value of a kernel thread id applies to that thread alone.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) != 0) {
    error = errno;
    return false;
  }
  return true;
}

int ProAudioThreadClass::raisedNice() {
  constexpr int kTimeCriticalLevel = 15;
  // -20 is the strongest nice value on Linux, used when the engine's level has no mapping.
  return ThreadImpl::niceValueFor(kTimeCriticalLevel).value_or(-20);
}

}  // namespace plenkor
