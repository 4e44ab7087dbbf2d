#include "core/ThreadImpl.h"

#include "core/Log.h"
#include "core/MonotonicClock.h"
#include "core/Mutex.h"
#include "core/ThreadName.h"

#include <boost/system/error_code.hpp>
#include <boost/thread/exceptions.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <future>

namespace plenkor {

namespace {

// The threads detached while their body still runs, process-wide.
struct DetachedBodies {
  Mutex mutex;
  ConditionVariable ended;
  size_t running PLENKOR_GUARDED_BY(mutex) = 0;
};

DetachedBodies& detachedBodies() {
  static auto* const bodies = new DetachedBodies();  // outlives threads that end at exit
  return *bodies;
}

}  // namespace

// Whether the body still runs and whether its thread was let go meanwhile;
// shared by the thread and its owner. Taken before the process-wide lock.
struct ThreadImpl::BodyState {
  Mutex mutex;
  bool running PLENKOR_GUARDED_BY(mutex) = true;
  bool detached PLENKOR_GUARDED_BY(mutex) = false;
};

ThreadImpl::ThreadImpl(boost::function<void()> body, const std::string& name)
    : mBody(std::make_shared<BodyState>()) {
  // The thread reports its kernel id before running the body, so that a
  // priority can be set right after construction.
  auto started = std::make_shared<std::promise<pid_t>>();
  std::future<pid_t> kernelId = started->get_future();
  mThread = boost::thread([started, name, state = mBody, body = std::move(body)]() {
    if (!name.empty()) nameCurrentThread(name);
    started->set_value(::gettid());
    body();
    MutexLock lock(state->mutex);
    state->running = false;
    if (!state->detached) return;
    DetachedBodies& bodies = detachedBodies();
    {
      MutexLock counting(bodies.mutex);
      --bodies.running;
    }
    bodies.ended.notifyAll();
  });
  mKernelId = kernelId.get();
}

ThreadImpl::~ThreadImpl() {
  if (!mThread.joinable()) return;
  {
    MutexLock lock(mBody->mutex);
    if (mBody->running) {
      mBody->detached = true;
      DetachedBodies& bodies = detachedBodies();
      MutexLock counting(bodies.mutex);
      ++bodies.running;
    }
  }
  mThread.detach();
}

bool ThreadImpl::waitForDetachedBodies(int64_t deadline) {
  DetachedBodies& bodies = detachedBodies();
  MutexLock lock(bodies.mutex);
  return bodies.ended.waitUntil(bodies.mutex, MonotonicClock::toTimePoint(deadline),
                                [&bodies]()
                                    PLENKOR_REQUIRES(bodies.mutex) { return bodies.running == 0; });
}

void ThreadImpl::join() {
  if (::gettid() == mKernelId) {
    throw boost::thread_resource_error(
        static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
        "boost thread: trying joining itself");
  }
  MutexLock lock(mJoinMutex);
  if (mThread.joinable()) mThread.join();
}

std::optional<int> ThreadImpl::niceValueFor(int64_t level) {
  switch (level) {
    case 15:  // time-critical
      return -20;
    case 2:  // highest
      return -10;
    case 1:  // above normal
      return -5;
    case 0:  // normal
      return 0;
    case -1:  // below normal
      return 5;
    case -2:  // lowest
      return 10;
    case -15:  // idle
      return 19;
    default:
      return std::nullopt;
  }
}

void ThreadImpl::setPriority(int32_t difference) {
  // 64-bit, so that no difference overflows.
  const int64_t level = 2 - static_cast<int64_t>(difference);
  int code = EINVAL;
  if (std::optional<int> nice = niceValueFor(level)) {
    // On Linux the nice value of a kernel thread id applies to that thread alone.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(mKernelId), *nice) == 0) return;
    code = errno;
  }
  ENGINE_LOG(error) << "Setting main thread priority failed with code: " << code;
}

}  // namespace plenkor
