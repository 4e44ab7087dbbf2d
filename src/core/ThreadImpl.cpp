#include "core/ThreadImpl.h"

#include "core/Log.h"
#include "core/Mutex.h"
#include "core/ThreadName.h"

#include <boost/system/error_code.hpp>
#include <boost/thread/exceptions.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <future>

namespace plenkor {

ThreadImpl::ThreadImpl(boost::function<void()> body, const std::string& name) {
  // The thread reports its kernel id before running the body, so that a
  // priority can be set right after construction.
  auto started = std::make_shared<std::promise<pid_t>>();
  std::future<pid_t> kernelId = started->get_future();
  mThread = boost::thread([started, name, body = std::move(body)]() {
    if (!name.empty()) nameCurrentThread(name);
    started->set_value(::gettid());
    body();
  });
  mKernelId = kernelId.get();
}

ThreadImpl::~ThreadImpl() {
  if (mThread.joinable()) mThread.detach();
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
