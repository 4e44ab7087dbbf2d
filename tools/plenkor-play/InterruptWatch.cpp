#include "InterruptWatch.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace plenkor {
namespace play {
namespace {

// The write end of the live watch's pipe, for the handler; -1 for none.
std::atomic<int> gSignalPipe{-1};

constexpr char kSignalled = 's';
constexpr char kStop = 'q';

}  // namespace

InterruptWatch::InterruptWatch(std::function<void()> onSignal) : mOnSignal(std::move(onSignal)) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot watch for signals: ") + std::strerror(errno));
  }
  mRead = ends[0];
  mWrite = ends[1];
  // A handler never waits: should the pipe ever be full, the thread has a
  // byte to read already.
  ::fcntl(mWrite, F_SETFL, ::fcntl(mWrite, F_GETFL) | O_NONBLOCK);
  mThread = std::thread([this] { watch(); });
  gSignalPipe.store(mWrite);
}

InterruptWatch::~InterruptWatch() {
  gSignalPipe.store(-1);
  const char stop = kStop;
  while (::write(mWrite, &stop, 1) < 0 && errno == EINTR) {
  }
  mThread.join();
  // The pipe stays open: a handler that read the descriptor just before it
  // was withdrawn may still write to it, and a closed or reused descriptor
  // must never get that byte. The process is about to end.
}

void InterruptWatch::signalled() {
  const int pipe = gSignalPipe.load();
  if (pipe < 0) return;
  const int saved = errno;
  const char byte = kSignalled;
  [[maybe_unused]] const ssize_t written = ::write(pipe, &byte, 1);
  errno = saved;
}

void InterruptWatch::watch() {
  ::pthread_setname_np(::pthread_self(), "plenkor-signals");
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(mRead, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == kStop) return;
    mOnSignal();
  }
}

}  // namespace play
}  // namespace plenkor
