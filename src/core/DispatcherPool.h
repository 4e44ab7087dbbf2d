// One worker thread with a FIFO of immediate tasks and a heap of delayed
// tasks ordered by due time. Created only by Dispatcher::createPool and always
// owned through shared references.
#pragma once

#include "core/Dispatcher.h"
#include "core/Mutex.h"
#include "core/ThreadRunnable.h"

#include <atomic>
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

  // A task posted from another pool's task waits while this pool holds this
  // many immediate tasks, until half of them have run, as long as the worker
  // keeps getting through them: once its running task has run for
  // longTaskNanos, posts no longer wait. 0 tasks (the default) never waits.
  void limitBacklog(size_t tasks, int64_t longTaskNanos);

  // Drops the task, unrun, once the pool has been stopped.
  void post(Task task);
  // The delay counts in whole milliseconds, truncated toward zero.
  int32_t postDelayed(Task task, const boost::posix_time::time_duration& delay);
  bool cancelDelayed(int32_t id);

  // The worker loop; returns only after stop.
  void run() override;
  // Ends the loop after the running task; join waits for the thread, and must
  // be false when called from the pool's own thread.
  void stop(bool join);
  // As stop with join, but waits for the loop only until the deadline
  // (nanoseconds on MonotonicClock). True when the thread was joined; false
  // when the running task outlasted the deadline: the thread then ends on its
  // own once that task returns, keeping the pool (and the tasks still queued,
  // which never run) alive until then.
  // With stuckNanos above 0 it also gives up, before the deadline, once the
  // running task has run that long without returning: a worker that keeps
  // getting through its tasks, however slowly, is waited for.
  bool stopBy(int64_t deadline, int64_t stuckNanos = 0);
  // True when the worker cannot be waited for: its running task has run
  // for stuckNanos without returning, or the pool has stopped. Otherwise
  // recheckAt is when the task it runs now would have run for stuckNanos.
  bool workerStuck(int64_t stuckNanos, int64_t& recheckAt);
  // Runs the task on the pool's thread once its loop has ended (after the
  // task it was running when stopped), or at once on the caller's thread
  // when the loop has ended already: what a late task may still be using is
  // released where that task can no longer reach it.
  void runAfterLoop(Task task);

  // Whether stop was asked for.
  bool isStopRequested() const { return mStopRequested.load(); }
  // True on a pool's thread once that pool has been asked to stop: a task
  // that may run long (FFmpeg through its interrupt callback) gives up then.
  static bool currentStopRequested();

  // For a pool whose thread factory starts no thread (a single-threaded
  // harness drives it): runs on the calling thread, as the pool's thread
  // would, every task queued now and those they queue in turn. Delayed tasks
  // run too, in due order, as if their time had come. Answers how many ran.
  size_t runPending();

  void applyThreadPriority();

 private:
  struct LaterDue {
    bool operator()(const DelayedTask& a, const DelayedTask& b) const { return a.due > b.due; }
  };

  // Blocks until a task is ready or the pool stops; an empty result means stop.
  bool takeNext(Task& task);
  void waitForRoom() PLENKOR_REQUIRES(mMutex);
  void runTask(const Task& task) const;
  // Whether the running task has run for stuckNanos, with mMutex held.
  bool workerStuckLocked(int64_t now, int64_t stuckNanos, int64_t& recheckAt) const
      PLENKOR_REQUIRES(mMutex);

  const PoolType mType;
  Mutex mMutex;
  ConditionVariable mWakeUp;
  bool mRunning PLENKOR_GUARDED_BY(mMutex) = true;
  std::atomic<bool> mStopRequested{false};
  // Set under mMutex when run() has left its loop.
  bool mLoopEnded PLENKOR_GUARDED_BY(mMutex) = false;
  std::vector<Task> mAfterLoop PLENKOR_GUARDED_BY(mMutex);
  ConditionVariable mLoopEndedSignal;
  std::deque<Task> mImmediate PLENKOR_GUARDED_BY(mMutex);
  size_t mBacklogLimit PLENKOR_GUARDED_BY(mMutex) = 0;
  int64_t mLongTaskNanos PLENKOR_GUARDED_BY(mMutex) = 0;
  // When the worker took the task it runs (MonotonicClock); 0 between tasks.
  // Kept whatever the backlog limit: a stop and a drain judge by it too.
  int64_t mTaskTakenAt PLENKOR_GUARDED_BY(mMutex) = 0;
  // Set under mMutex while run() is in its loop.
  bool mWorkerLooping PLENKOR_GUARDED_BY(mMutex) = false;
  size_t mRoomWaiters PLENKOR_GUARDED_BY(mMutex) = 0;
  ConditionVariable mRoom;
  std::vector<DelayedTask> mDelayed PLENKOR_GUARDED_BY(mMutex);  // a heap under LaterDue
  int32_t mNextDelayedId PLENKOR_GUARDED_BY(mMutex) = 0;
  // Written before registration and released by stop; swapped under mMutex so
  // that a stop racing with applyThreadPriority stays well defined.
  std::shared_ptr<PlatformThread> mThread PLENKOR_GUARDED_BY(mMutex);
  const ExceptionHandler mExceptionHandler;
};

}  // namespace plenkor
