/*
 * Wakes a polling thread through a non-blocking eventfd: each wake() adds one to its counter and
 * one drain() takes the whole sum, so three wakes need a single drain.
 */
#include "platform/audio/AudioWaker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace plenkor {

AudioWaker::AudioWaker() : mFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (mFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

AudioWaker::~AudioWaker() { ::close(mFd); }

void AudioWaker::wake() {
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(mFd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

bool AudioWaker::drain() {
  uint64_t value = 0;
  ssize_t got;
  do {
    got = ::read(mFd, &value, sizeof value);
  } while (got < 0 && errno == EINTR);
  // With no wake pending the read fails at once instead of blocking, which gives false here.
  return got == static_cast<ssize_t>(sizeof value);
}

}  // namespace plenkor
