#include "core/DispatcherPool.h"

#include "core/CoreSettings.h"
#include "core/HeldOwnerScope.h"
#include "core/Log.h"
#include "core/MonotonicClock.h"
#include "core/PlatformThread.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

namespace plenkor {

namespace {

constexpr int64_t kNanosPerMilli = 1000 * 1000;

// The pool whose task the current thread runs; null on other threads.
thread_local const Dispatcher::Pool* tRunningPool = nullptr;

class RunningPoolScope {
 public:
  explicit RunningPoolScope(const Dispatcher::Pool* pool) : mPrevious(tRunningPool) {
    tRunningPool = pool;
  }
  ~RunningPoolScope() { tRunningPool = mPrevious; }
  RunningPoolScope(const RunningPoolScope&) = delete;
  RunningPoolScope& operator=(const RunningPoolScope&) = delete;

 private:
  const Dispatcher::Pool* mPrevious;
};

// now + milliseconds, saturated: a huge delay (from a setting or a server
// value) must neither overflow nor wrap around into the past.
int64_t dueTime(int64_t now, int64_t milliseconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t offset = 0;
  if (__builtin_mul_overflow(milliseconds, kNanosPerMilli, &offset)) {
    return milliseconds > 0 ? kMax : kMin;
  }
  int64_t due = 0;
  if (__builtin_add_overflow(now, offset, &due)) return offset > 0 ? kMax : kMin;
  return due;
}

// The owner that the work on this thread keeps alive (a HeldOwnerScope, or
// a task of such an owner running); null when there is none.
thread_local const TaskOwner* tHeldOwner = nullptr;

class HeldOwnerMark {
 public:
  explicit HeldOwnerMark(const TaskOwner* owner) : mPrevious(std::exchange(tHeldOwner, owner)) {}
  ~HeldOwnerMark() { tHeldOwner = mPrevious; }
  HeldOwnerMark(const HeldOwnerMark&) = delete;
  HeldOwnerMark& operator=(const HeldOwnerMark&) = delete;

 private:
  const TaskOwner* const mPrevious;
};

// A task with the owner current where it was posted.
struct OwnedTask {
  std::weak_ptr<TaskOwner> owner;
  // Set when the work keeps its owner alive: it lives until this task has
  // run or been dropped.
  std::shared_ptr<TaskOwner> held;
  Task task;
  void operator()() const { task(); }
};

// The task, with the poster's owner when there is one; tasks of no owner go
// as they are.
Task withCurrentOwner(Task task) {
  if (task.empty()) return task;
  std::shared_ptr<TaskOwner> owner = Dispatcher::currentOwner();
  if (!owner) return task;
  std::shared_ptr<TaskOwner> held = owner.get() == tHeldOwner ? owner : nullptr;
  return OwnedTask{owner, std::move(held), std::move(task)};
}

}  // namespace

HeldOwnerScope::HeldOwnerScope(std::shared_ptr<TaskOwner> owner)
    : mOwner(std::move(owner)),
      mScope(mOwner),
      mPrevious(std::exchange(tHeldOwner, mOwner.get())) {}

HeldOwnerScope::~HeldOwnerScope() { tHeldOwner = mPrevious; }

Dispatcher::Pool::Pool(PoolType type, ExceptionHandler handler)
    : mType(type), mExceptionHandler(std::move(handler)) {}

Dispatcher::Pool::~Pool() = default;

void Dispatcher::Pool::setThread(std::shared_ptr<PlatformThread> thread) {
  MutexLock lock(mMutex);
  mThread = std::move(thread);
}

void Dispatcher::Pool::limitBacklog(size_t tasks, int64_t longTaskNanos) {
  MutexLock lock(mMutex);
  mBacklogLimit = tasks;
  mLongTaskNanos = longTaskNanos;
}

void Dispatcher::Pool::post(Task task) {
  task = withCurrentOwner(std::move(task));
  bool queued = false;
  {
    MutexLock lock(mMutex);
    waitForRoom();
    queued = mRunning;
    if (queued) mImmediate.push_back(std::move(task));
  }
  // A stopped pool runs nothing more: the task is let go here, outside the
  // lock, so that what it holds (a promise a caller waits on) is released at
  // once rather than whenever the pool itself goes.
  if (!queued) return;
  // Signalled after the lock is released: a worker woken while the poster
  // still held it would only block on the mutex and be woken a second time.
  // The caller holds a shared reference, so the pool outlives the signal.
  mWakeUp.notifyOne();
}

int32_t Dispatcher::Pool::postDelayed(Task task, const boost::posix_time::time_duration& delay) {
  const int64_t milliseconds = delay.total_microseconds() / 1000;
  const int64_t due = dueTime(MonotonicClock::now(), milliseconds);
  task = withCurrentOwner(std::move(task));

  int32_t id = 0;
  {
    MutexLock lock(mMutex);
    id = mNextDelayedId;
    // Ids are handed out in order; past the 32-bit range they wrap to 0 rather
    // than overflow (ids only need to differ among the tasks still waiting).
    mNextDelayedId = id == std::numeric_limits<int32_t>::max() ? 0 : id + 1;
    mDelayed.push_back(DelayedTask{id, due, std::move(task)});
    std::push_heap(mDelayed.begin(), mDelayed.end(), LaterDue());
  }
  mWakeUp.notifyOne();  // after the unlock, as in post
  return id;
}

bool Dispatcher::Pool::cancelDelayed(int32_t id) {
  Task cancelled;  // destroyed after the lock is released
  MutexLock lock(mMutex);
  auto found = std::find_if(mDelayed.begin(), mDelayed.end(),
                            [id](const DelayedTask& entry) { return entry.id == id; });
  if (found == mDelayed.end()) return false;
  cancelled = std::move(found->task);
  mDelayed.erase(found);
  std::make_heap(mDelayed.begin(), mDelayed.end(), LaterDue());
  // No signal: a worker sleeping until the cancelled due time wakes then,
  // finds nothing due and sleeps again.
  return true;
}

void Dispatcher::Pool::run() {
  Dispatcher::setCurrentPoolType(mType);
  RunningPoolScope running(this);
  {
    MutexLock lock(mMutex);
    mWorkerLooping = true;
  }
  for (;;) {
    Task task;
    if (!takeNext(task)) break;
    runTask(task);
  }
  std::vector<Task> after;
  {
    MutexLock lock(mMutex);
    mWorkerLooping = false;
    mLoopEnded = true;
    after.swap(mAfterLoop);
  }
  // Still inside the thread's body, where its thread-local state is whole.
  for (const Task& task : after) runTask(task);
  after.clear();
  MutexLock lock(mMutex);
  mLoopEndedSignal.notifyAll();
}

void Dispatcher::Pool::runAfterLoop(Task task) {
  {
    MutexLock lock(mMutex);
    if (!mLoopEnded) {
      mAfterLoop.push_back(std::move(task));
      return;
    }
  }
  runTask(task);
}

size_t Dispatcher::Pool::runPending() {
  const PoolType previousType = Dispatcher::currentPoolType();
  Dispatcher::setCurrentPoolType(mType);
  RunningPoolScope running(this);
  size_t ran = 0;
  for (;;) {
    Task task;
    {
      MutexLock lock(mMutex);
      if (!mRunning) break;
      if (!mImmediate.empty()) {
        task = std::move(mImmediate.front());
        mImmediate.pop_front();
      } else if (!mDelayed.empty()) {
        std::pop_heap(mDelayed.begin(), mDelayed.end(), LaterDue());
        task = std::move(mDelayed.back().task);
        mDelayed.pop_back();
      } else {
        break;
      }
    }
    runTask(task);
    ++ran;
  }
  Dispatcher::setCurrentPoolType(previousType);
  return ran;
}

// Other pools can post here faster than this worker gets through its tasks
// (in fast render the producing pools outrun the host's callbacks by
// thousands of tasks), and all that waits (event copies, bound calls) is
// memory that the allocator keeps after it has run. Such a poster waits for
// room instead, so the backlog stays near the limit however far behind the
// worker falls; the tasks and their order are the same. Threads that run no
// pool (the host's, the render thread) and the pool's own tasks never wait,
// nor does anyone once the running task has outlasted mLongTaskNanos (a
// listener that blocks, or one that waits for the poster): the wait is only
// for a worker that is moving.
void Dispatcher::Pool::waitForRoom() {
  if (mBacklogLimit == 0 || tRunningPool == nullptr || tRunningPool == this) return;
  // A pool whose loop is not running (not yet, or driven by runPending) has
  // no worker to wait for.
  while (mRunning && mWorkerLooping && mImmediate.size() >= mBacklogLimit) {
    const int64_t now = MonotonicClock::now();
    // Between two tasks the worker is on its way to the next one.
    const int64_t busySince = mTaskTakenAt != 0 ? mTaskTakenAt : now;
    int64_t giveUpAt = 0;
    if (__builtin_add_overflow(busySince, mLongTaskNanos, &giveUpAt)) {
      giveUpAt = std::numeric_limits<int64_t>::max();
    }
    if (now >= giveUpAt) return;
    ++mRoomWaiters;
    mRoom.waitUntil(mMutex, MonotonicClock::toTimePoint(giveUpAt));
    --mRoomWaiters;
  }
}

bool Dispatcher::Pool::takeNext(Task& task) {
  MutexLock lock(mMutex);
  mTaskTakenAt = 0;  // the task before has returned
  for (;;) {
    if (!mRunning) return false;
    if (!mImmediate.empty()) break;
    if (mDelayed.empty()) {
      mWakeUp.wait(mMutex);
      continue;
    }
    const int64_t due = mDelayed.front().due;
    if (MonotonicClock::now() >= due) break;
    mWakeUp.waitUntil(mMutex, MonotonicClock::toTimePoint(due));
  }
  // A due delayed task goes before every waiting immediate task.
  if (!mDelayed.empty() && MonotonicClock::now() >= mDelayed.front().due) {
    std::pop_heap(mDelayed.begin(), mDelayed.end(), LaterDue());
    task = std::move(mDelayed.back().task);
    mDelayed.pop_back();
  } else {
    task = std::move(mImmediate.front());
    mImmediate.pop_front();
    if (mRoomWaiters != 0 && mImmediate.size() <= mBacklogLimit / 2) mRoom.notifyAll();
  }
  mTaskTakenAt = MonotonicClock::now();
  return true;
}

void Dispatcher::Pool::runTask(const Task& task) const {
  if (task.empty()) return;
  // Every task runs with its own owner current, or with none: nothing of the
  // task before it carries over.
  const OwnedTask* owned = task.target<OwnedTask>();
  const Dispatcher::OwnerScope scope(owned != nullptr ? owned->owner : std::weak_ptr<TaskOwner>());
  const HeldOwnerMark held(owned != nullptr ? owned->held.get() : nullptr);
  std::string error;
  try {
    task();
    return;
  } catch (const std::exception& e) {  // boost::system::system_error included
    error = e.what();
  } catch (...) {
    error = "Unknown error";
  }
  // Held across the handler, so that the owner it sees is the one failed.
  const std::shared_ptr<TaskOwner> owner = Dispatcher::currentOwner();
  if (mExceptionHandler) mExceptionHandler(error);
  if (owner) owner->fail(error);
}

void Dispatcher::Pool::stop(bool join) {
  std::shared_ptr<PlatformThread> thread;
  {
    MutexLock lock(mMutex);
    mRunning = false;
    mStopRequested = true;
    thread.swap(mThread);
  }
  mWakeUp.notifyOne();
  mRoom.notifyAll();
  if (join && thread) thread->join();
  // Releasing the thread here detaches it when it was not joined.
}

bool Dispatcher::Pool::workerStuckLocked(int64_t now, int64_t stuckNanos,
                                         int64_t& recheckAt) const {
  // A worker between tasks, or one whose loop has yet to start, is on its
  // way to the next task.
  const int64_t busySince = mWorkerLooping && mTaskTakenAt != 0 ? mTaskTakenAt : now;
  if (__builtin_add_overflow(busySince, stuckNanos, &recheckAt)) {
    recheckAt = std::numeric_limits<int64_t>::max();
  }
  return now >= recheckAt;
}

bool Dispatcher::Pool::workerStuck(int64_t stuckNanos, int64_t& recheckAt) {
  MutexLock lock(mMutex);
  // A stopped pool runs nothing more.
  if (!mRunning || mLoopEnded) return true;
  return workerStuckLocked(MonotonicClock::now(), stuckNanos, recheckAt);
}

bool Dispatcher::Pool::stopBy(int64_t deadline, int64_t stuckNanos) {
  std::shared_ptr<PlatformThread> thread;
  bool ended = false;
  {
    MutexLock lock(mMutex);
    mRunning = false;
    mStopRequested = true;
    thread.swap(mThread);
    mWakeUp.notifyOne();
    mRoom.notifyAll();
    // From one of its own tasks the loop cannot end while this waits.
    if (tRunningPool != this) {
      for (;;) {
        ended = mLoopEnded;
        const int64_t now = MonotonicClock::now();
        if (ended || now >= deadline) break;
        int64_t until = deadline;
        if (stuckNanos > 0) {
          int64_t recheckAt = 0;
          if (workerStuckLocked(now, stuckNanos, recheckAt)) break;
          until = std::min(until, recheckAt);
        }
        mLoopEndedSignal.waitUntil(mMutex, MonotonicClock::toTimePoint(until));
      }
    }
  }
  if (!ended) {
    // The thread holds the pool while it runs: released here (detached), it
    // ends on its own once its running task returns, and the pool with it.
    if (tRunningPool != this) {
      ENGINE_LOG(error) << "Pool " << Dispatcher::poolTypeName(mType)
                        << " did not stop in time; it ends once its running task returns";
    }
    return false;
  }
  // The loop has returned: only the end of the thread's body is waited for.
  if (thread) thread->join();
  return true;
}

bool Dispatcher::Pool::currentStopRequested() {
  return tRunningPool != nullptr && tRunningPool->isStopRequested();
}

void Dispatcher::Pool::applyThreadPriority() {
  std::shared_ptr<PlatformThread> thread;
  {
    MutexLock lock(mMutex);
    thread = mThread;
  }
  if (!thread) return;
  thread->setPriority(CoreSettings::threadPriorityDifference());
}

}  // namespace plenkor
