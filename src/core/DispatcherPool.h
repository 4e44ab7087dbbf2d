// One worker thread with a FIFO of immediate tasks and a heap of delayed
// tasks ordered by due time. Created only by Dispatcher::createPool and always
// owned through shared references.
#pragma once

#include "core/Dispatcher.h"
#include "core/ThreadRunnable.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {

class PlatformThread;

class Dispatcher::Pool : public ThreadRunnable {
 public:
  struct DelayedTask {
    int32_t id;
    int64_t due;  // nanoseconds on MonotonicClock
    Task task;
  };

  Pool(PoolType type, ExceptionHandler handler);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void setThread(std::shared_ptr<PlatformThread> thread);
  PoolType getType() const { return mType; }

  void post(Task task);
  // The delay counts in whole milliseconds, truncated toward zero.
  int32_t postDelayed(Task task, const boost::posix_time::time_duration& delay);
  bool cancelDelayed(int32_t id);

  // The worker loop; returns only after stop.
  void run() override;
  // Ends the loop after the running task; join waits for the thread, and must
  // be false when called from the pool's own thread.
  void stop(bool join);

  void applyThreadPriority();

 private:
  struct LaterDue {
    bool operator()(const DelayedTask& a, const DelayedTask& b) const { return a.due > b.due; }
  };

  // Blocks until a task is ready or the pool stops; an empty result means stop.
  bool takeNext(Task& task);
  void runTask(const Task& task) const;

  const PoolType mType;
  std::mutex mMutex;
  std::condition_variable mWakeUp;
  bool mRunning = true;
  std::deque<Task> mImmediate;
  std::vector<DelayedTask> mDelayed;  // a heap under LaterDue
  int32_t mNextDelayedId = 0;
  // Written before registration and released by stop; swapped under mMutex so
  // that a stop racing with applyThreadPriority stays well defined.
  std::shared_ptr<PlatformThread> mThread;
  const ExceptionHandler mExceptionHandler;
};

}  // namespace plenkor
