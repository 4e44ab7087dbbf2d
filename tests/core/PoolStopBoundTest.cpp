// Stopping a pool within a bound: a task that blocks past the deadline keeps
// its thread, which ends on its own once the task returns; work handed over
// for after the loop runs on that thread; FFmpeg calls made by a task of a
// pool asked to stop give up. And a pool whose factory starts no thread runs
// its tasks on the caller's thread when asked.
#include "core/DispatcherPool.h"
#include "core/MonotonicClock.h"
#include "core/PlatformThread.h"
#include "core/PlatformThreadFactory.h"
#include "core/ThreadFactoryImpl.h"
#include "core/ThreadRunnable.h"
#include "decode/FFmpegUtil.h"
#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

using test::Gate;

constexpr int64_t kNanosPerMilli = 1000 * 1000;

std::shared_ptr<Dispatcher::Pool> startPool(Dispatcher::PoolType type) {
  auto pool = std::make_shared<Dispatcher::Pool>(type, nullptr);
  pool->setThread(std::make_shared<ThreadFactoryImpl>()->createThread("", pool));
  return pool;
}

// Set with the thread it ran on once the pool's loop has ended.
std::shared_future<std::thread::id> afterLoop(Dispatcher::Pool& pool) {
  auto ran = std::make_shared<std::promise<std::thread::id>>();
  std::shared_future<std::thread::id> future = ran->get_future().share();
  pool.runAfterLoop([ran] { ran->set_value(std::this_thread::get_id()); });
  return future;
}

// The stop gives up at its deadline, or, told how long a task may run,
// once the blocked task has run that long, however far the deadline is.
TEST(PoolStopBoundTest, ABlockedTaskKeepsItsThreadPastTheDeadlineAndItEndsAfterTheTask) {
  const struct {
    const char* name;
    int64_t deadlineMs;
    int64_t stuckMs;
  } cases[] = {
      {"at the deadline", 50, 0},
      {"once the task is stuck", 600'000, 50},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    auto pool = startPool(Dispatcher::kIOThread);
    std::promise<std::thread::id> started;
    pool->post([&started] { started.set_value(std::this_thread::get_id()); });
    const std::thread::id poolThread = started.get_future().get();

    Gate gate;
    pool->post(gate.holdTask());
    ASSERT_TRUE(gate.waitEntered());
    std::atomic<bool> queuedRan{false};
    pool->post([&queuedRan] { queuedRan = true; });

    EXPECT_FALSE(pool->stopBy(MonotonicClock::now() + each.deadlineMs * kNanosPerMilli,
                              each.stuckMs * kNanosPerMilli));
    std::shared_future<std::thread::id> ended = afterLoop(*pool);
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    gate.open();
    ASSERT_EQ(ended.wait_for(test::kPoolTimeout), std::future_status::ready);
    // Released on the pool's own thread, after the blocked task; what was
    // still queued never ran.
    EXPECT_EQ(ended.get(), poolThread);
    EXPECT_FALSE(queuedRan);
  }
}

TEST(PoolStopBoundTest, AnIdlePoolIsJoinedAndLaterAfterLoopWorkRunsAtOnce) {
  auto pool = startPool(Dispatcher::kIOThread);
  ASSERT_TRUE(pool->stopBy(MonotonicClock::now() + 20'000 * kNanosPerMilli));
  std::shared_future<std::thread::id> ran = afterLoop(*pool);
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(ran.get(), std::this_thread::get_id());
}

// A task that FFmpeg keeps busy learns of the stop through its interrupt
// callback: opening a good file then fails, where the same open succeeds
// while the pool runs.
TEST(PoolStopBoundTest, FFmpegGivesUpInATaskOfAPoolAskedToStop) {
  const test::MediaFolder media("plenkor-pool-stop");
  const std::string file = media.makeTone("tone.flac", 44100, 1.0);
  ASSERT_FALSE(file.empty());
  EXPECT_FALSE(Dispatcher::Pool::currentStopRequested());

  auto pool = startPool(Dispatcher::kMainThread);
  struct Seen {
    bool stopRequested = true;
    Error opened{Error::kNoError};
  };
  auto open = [&file](Seen& seen) {
    seen.stopRequested = Dispatcher::Pool::currentStopRequested();
    AVFormatContext* context = nullptr;
    seen.opened = FFmpegUtil::openInput(&context, file);
    if (context != nullptr) avformat_close_input(&context);
  };
  Seen running;
  std::promise<void> ranWhileRunning;
  pool->post([&] {
    open(running);
    ranWhileRunning.set_value();
  });
  ranWhileRunning.get_future().wait();
  EXPECT_FALSE(running.stopRequested);
  EXPECT_EQ(running.opened, Error(Error::kNoError));

  Seen stopping;
  Gate gate;
  pool->post([&, hold = gate.holdTask()] {
    hold();
    open(stopping);
  });
  ASSERT_TRUE(gate.waitEntered());
  pool->stop(false);  // asked for; the running task goes on
  std::shared_future<std::thread::id> ended = afterLoop(*pool);
  gate.open();
  ASSERT_EQ(ended.wait_for(test::kPoolTimeout), std::future_status::ready);
  EXPECT_TRUE(stopping.stopRequested);
  EXPECT_EQ(stopping.opened, Error(Error::kFileOpenFailed));
}

// A thread that never starts: the caller runs the pool's tasks.
class ManualThread : public PlatformThread {
 public:
  void join() override {}
  void setPriority(int32_t) override {}
};

TEST(PoolStopBoundTest, RunPendingRunsQueuedFollowUpAndDelayedTasksOnTheCallersThread) {
  auto pool = std::make_shared<Dispatcher::Pool>(Dispatcher::kIOThread, nullptr);
  pool->setThread(std::make_shared<ManualThread>());
  std::vector<std::string> order;
  std::vector<Dispatcher::PoolType> types;
  pool->postDelayed([&] { order.push_back("later"); }, boost::posix_time::hours(1));
  pool->post([&] {
    order.push_back("first");
    types.push_back(Dispatcher::currentPoolType());
    pool->post([&] { order.push_back("follow-up"); });
  });
  EXPECT_EQ(pool->runPending(), 3u);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "follow-up", "later"}));
  EXPECT_EQ(types, std::vector<Dispatcher::PoolType>{Dispatcher::kIOThread});
  EXPECT_EQ(Dispatcher::currentPoolType(), Dispatcher::kUntrackedThread);
  EXPECT_EQ(pool->runPending(), 0u);
  pool->stop(false);
}

}  // namespace
}  // namespace plenkor
