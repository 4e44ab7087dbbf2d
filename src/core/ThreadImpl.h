// A platform thread over a Boost.Thread thread: started at construction,
// joinable, with a settable scheduling priority, detached when destroyed.
#pragma once

#include "core/Mutex.h"
#include "core/PlatformThread.h"

#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plenkor {

class ThreadImpl : public PlatformThread {
 public:
  // Starts a thread, named name when it is not empty, that calls body. Throws
  // boost::thread_resource_error when the system cannot start one.
  explicit ThreadImpl(boost::function<void()> body, const std::string& name = std::string());
  // Detaches: neither waits for the body nor stops it.
  ~ThreadImpl() override;
  ThreadImpl(const ThreadImpl&) = delete;
  ThreadImpl& operator=(const ThreadImpl&) = delete;

  // Throws boost::thread_resource_error ("boost thread: trying joining
  // itself") from the thread itself; returns at once once joined.
  void join() override;
  // Asks for the priority level 2 - difference (2 highest normal, 0 normal,
  // -2 lowest, 15 time-critical, -15 idle). A level outside that set, or one
  // the system refuses, is logged and otherwise ignored.
  void setPriority(int32_t difference) override;

  // The nice value that stands for a priority level: higher levels map to
  // lower nice values, normal (0) to nice 0. Empty for a level outside the set.
  static std::optional<int> niceValueFor(int64_t level);

  // Waits until every thread that was detached while its body still ran has
  // returned from it, or until the deadline (MonotonicClock nanoseconds);
  // true when none is left running. What such a thread still does (a rule it
  // breaks, say) then happens before the caller goes on.
  static bool waitForDetachedBodies(int64_t deadline);

 private:
  struct BodyState;

  Mutex mJoinMutex;  // concurrent joins wait for each other
  const std::shared_ptr<BodyState> mBody;
  boost::thread mThread PLENKOR_GUARDED_BY(mJoinMutex);
  // Recorded by the thread as it starts; the constructor waits for it.
  pid_t mKernelId PLENKOR_NOT_GUARDED("set by the constructor, read-only after") = 0;
};

}  // namespace plenkor
