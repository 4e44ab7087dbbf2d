// Pools on real threads: order of immediate and delayed tasks, delayed ids and
// cancellation, exceptions, stopping, and the idle wait.
#include "core/DispatcherPool.h"
#include "core/MonotonicClock.h"
#include "core/PlatformThread.h"
#include "core/ThreadImpl.h"
#include "core/ThreadRunnable.h"
#include "support/DispatcherFixture.h"

#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using test::drain;
using test::Gate;
using test::runOn;

// Exercises dispatcher pools on real threads: task order, delays and cancellation, exceptions,
// shutdown, idle cost and the limit on waiting tasks. Most tests put a gate task on the pool
// first, queue their work behind it, open the gate and drain, so the order depends on the pool and
// not on how fast the test thread posts. Results are mostly written on the pool's thread without
// locks and read after a drain or a future. Waits on futures use a time-out, so a broken pool
// tends to fail a test instead of hanging it.
constexpr Dispatcher::PoolType kIoPool = Dispatcher::kIOThread;

// Gives each test an IO pool and a list in which tasks note their names as they run.
class DispatcherPoolTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(kIoPool);
  }

  // Order in which tasks ran; touched only on the pool's thread until drained.
  std::vector<std::string> mOrder;

  Task record(const std::string& name) {
    return [this, name] { mOrder.push_back(name); };
  }
};

// Four threads post 2000 tasks each. How the producers interleave is open; the rule is that the
// tasks of one producer keep their order.
TEST_F(DispatcherPoolTest, ImmediateTasksRunInPostingOrderPerProducer) {
  constexpr int kProducers = 4;
  constexpr int kTasksEach = 2000;
  std::vector<std::pair<int, int>> seen;  // (producer, sequence), pool thread only
  std::vector<std::thread> producers;
  for (int producer = 0; producer < kProducers; ++producer) {
    producers.emplace_back([producer, &seen] {
      for (int sequence = 0; sequence < kTasksEach; ++sequence) {
        Dispatcher::post(kIoPool,
                         [producer, sequence, &seen] { seen.emplace_back(producer, sequence); });
      }
    });
  }
  // Joining first means that all 8000 tasks are queued before the drain begins.
  for (auto& producer : producers) producer.join();
  ASSERT_TRUE(drain(kIoPool));

  ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kTasksEach));
  // Holds the sequence number expected next from each producer. The pairs (0,0), (2,0), (0,1)
  // pass, while (0,1) before (0,0) fails.
  std::vector<int> next(kProducers, 0);
  for (const auto& [producer, sequence] : seen) {
    ASSERT_EQ(sequence, next[producer]) << "producer " << producer;
    ++next[producer];
  }
}

TEST_F(DispatcherPoolTest, DueDelayedTaskRunsBeforeQueuedImmediateTasks) {
  // Delays that truncate to zero or less are due at once.
  const boost::posix_time::time_duration delays[] = {milliseconds(0), microseconds(999),
                                                     milliseconds(-5)};
  for (const auto& delay : delays) {
    SCOPED_TRACE(delay.total_microseconds());
    mOrder.clear();
    Gate gate;
    Dispatcher::post(kIoPool, gate.holdTask());
    // The worker is now inside the gate task, so it picks its next task after everything below has
    // been queued. Otherwise "A" or the delayed task might be taken too early.
    ASSERT_TRUE(gate.waitEntered());
    Dispatcher::post(kIoPool, record("A"));
    // Posted between A and B but due at once, so it overtakes both. 999 microseconds come to 0
    // whole milliseconds and count as no delay.
    Dispatcher::postDelayed(kIoPool, record("delayed"), delay);
    Dispatcher::post(kIoPool, record("B"));
    gate.open();
    ASSERT_TRUE(drain(kIoPool));
    EXPECT_EQ(mOrder, (std::vector<std::string>{"delayed", "A", "B"}));
  }
}

TEST_F(DispatcherPoolTest, DelayedTaskRunsNoEarlierThanItsDelayAndBeforeLaterImmediates) {
  std::promise<int64_t> ranAt;
  // Read before the task is posted, so the measured time can come out longer than the real delay
  // but not shorter.
  const int64_t postedAt = MonotonicClock::now();
  Gate gate;
  Dispatcher::post(kIoPool, gate.holdTask());
  Dispatcher::postDelayed(
      kIoPool,
      [&] {
        ranAt.set_value(MonotonicClock::now());
        mOrder.push_back("delayed");
      },
      milliseconds(30));
  Dispatcher::post(kIoPool, record("immediate"));
  // The delayed task is due by the time the pool is free again.
  std::this_thread::sleep_until(MonotonicClock::toTimePoint(postedAt + 31'000'000));
  // At least 31 ms have passed since postedAt. The delayed task is due and goes ahead of the
  // immediate one, whichever was posted first.
  gate.open();
  ASSERT_TRUE(drain(kIoPool));
  EXPECT_EQ(mOrder, (std::vector<std::string>{"delayed", "immediate"}));
  EXPECT_GE(ranAt.get_future().get() - postedAt, 30'000'000);
}

// No other task is queued, so the sleeping worker has to notice the new deadline by itself and
// wake for it. Times are in nanoseconds: 20'000'000 is the 20 ms delay.
TEST_F(DispatcherPoolTest, DelayedTaskOnIdlePoolWakesItAfterTheDelay) {
  std::promise<int64_t> ranAt;
  const int64_t postedAt = MonotonicClock::now();
  Dispatcher::postDelayed(
      kIoPool, [&] { ranAt.set_value(MonotonicClock::now()); }, milliseconds(20));
  auto ran = ranAt.get_future();
  ASSERT_EQ(ran.wait_for(test::kPoolTimeout), std::future_status::ready);
  EXPECT_GE(ran.get() - postedAt, 20'000'000);
}

TEST_F(DispatcherPoolTest, DelayedTasksRunInDueOrderAndEqualDelaysBothRun) {
  Gate gate;
  Dispatcher::post(kIoPool, gate.holdTask());
  Dispatcher::postDelayed(kIoPool, record("third"), milliseconds(30));
  Dispatcher::postDelayed(kIoPool, record("first"), milliseconds(10));
  Dispatcher::postDelayed(kIoPool, record("second"), milliseconds(20));
  // The same name and delay as the line before. If tasks were kept by due time alone, one of two
  // with an equal time could be lost.
  Dispatcher::postDelayed(kIoPool, record("second"), milliseconds(20));
  gate.open();
  std::promise<void> done;
  // Posted last and with the longest delay, so once it runs the four others have run and mOrder
  // can be read.
  Dispatcher::postDelayed(
      kIoPool, [&] { done.set_value(); }, milliseconds(40));
  ASSERT_EQ(done.get_future().wait_for(test::kPoolTimeout), std::future_status::ready);
  EXPECT_EQ(mOrder, (std::vector<std::string>{"first", "second", "second", "third"}));
}

TEST_F(DispatcherPoolTest, DelayedIdsCountUpPerPoolAndCancelReportsWhatItRemoved) {
  // Long enough that none of these tasks falls due during the test; the ids and the cancel results
  // are all that matters.
  const auto hour = boost::posix_time::hours(1);
  EXPECT_EQ(Dispatcher::postDelayed(kIoPool, record("never"), hour), 0);
  EXPECT_EQ(Dispatcher::postDelayed(kIoPool, record("never"), hour), 1);
  EXPECT_TRUE(Dispatcher::cancelDelayed(kIoPool, 0));
  EXPECT_FALSE(Dispatcher::cancelDelayed(kIoPool, 0));  // already removed
  // The id continues at 2 although 0 has been freed, so a stale id cannot come to name a newer
  // task.
  EXPECT_EQ(Dispatcher::postDelayed(kIoPool, record("never"), hour), 2);
  EXPECT_FALSE(Dispatcher::cancelDelayed(kIoPool, 77));  // never handed out

  // Another pool hands out its own ids.
  createPool(Dispatcher::kDRMThread);
  EXPECT_EQ(Dispatcher::postDelayed(Dispatcher::kDRMThread, record("never"), hour), 0);
}

TEST_F(DispatcherPoolTest, CancelledDelayedTaskNeverRuns) {
  Gate gate;
  Dispatcher::post(kIoPool, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());  // else the due task could run before the gate
  const int32_t id = Dispatcher::postDelayed(kIoPool, record("cancelled"), milliseconds(0));
  Dispatcher::postDelayed(kIoPool, record("kept"), milliseconds(0));
  EXPECT_TRUE(Dispatcher::cancelDelayed(kIoPool, id));
  gate.open();
  ASSERT_TRUE(drain(kIoPool));
  EXPECT_EQ(mOrder, std::vector<std::string>{"kept"});
}

// A task leaves the waiting set before it starts, so cancelling it from inside itself finds
// nothing, and the same holds after it has finished.
TEST_F(DispatcherPoolTest, CancellingATaskThatRanOrIsRunningReturnsFalse) {
  std::promise<bool> cancelledWhileRunning;
  std::promise<int32_t> ownId;
  // The task can start before postDelayed has returned its id, so the id reaches it through a
  // future on which it waits. It is shared because the task object has to be copyable and a plain
  // future is not.
  auto ownIdFuture = ownId.get_future().share();
  const int32_t running = Dispatcher::postDelayed(
      kIoPool,
      [&, ownIdFuture] {
        cancelledWhileRunning.set_value(Dispatcher::cancelDelayed(kIoPool, ownIdFuture.get()));
      },
      milliseconds(0));
  ownId.set_value(running);
  EXPECT_FALSE(cancelledWhileRunning.get_future().get());
  ASSERT_TRUE(drain(kIoPool));
  EXPECT_FALSE(Dispatcher::cancelDelayed(kIoPool, running));
}

TEST_F(DispatcherPoolTest, TaskMayPostDelayAndCancelOnItsOwnPool) {
  // The running task occupies the worker, so no gate is needed: what it posts has to wait until it
  // returns. The due delayed task then goes ahead of the immediate one posted before it.
  ASSERT_TRUE(runOn(kIoPool, [&] {
    Dispatcher::post(kIoPool, record("posted"));
    const int32_t id = Dispatcher::postDelayed(kIoPool, record("cancelled"), milliseconds(0));
    Dispatcher::postDelayed(kIoPool, record("delayed"), milliseconds(0));
    mOrder.push_back(Dispatcher::cancelDelayed(kIoPool, id) ? "cancel ok" : "cancel failed");
  }));
  ASSERT_TRUE(drain(kIoPool));
  EXPECT_EQ(mOrder, (std::vector<std::string>{"cancel ok", "delayed", "posted"}));
}

// Covers a standard exception, a system error and a thrown int, which carries no text and is
// reported as "Unknown error". Each costs just its own task.
TEST_F(DispatcherPoolTest, ExceptionTextReachesHandlerAndNextTaskRuns) {
  Dispatcher::post(kIoPool, [] { throw std::runtime_error("broken pipe"); });
  Dispatcher::post(kIoPool, [] {
    throw boost::system::system_error(
        boost::system::errc::make_error_code(boost::system::errc::timed_out), "socket");
  });
  Dispatcher::post(kIoPool, [] { throw 42; });
  Dispatcher::post(kIoPool, Task());  // empty: skipped without a report
  Dispatcher::post(kIoPool, record("after"));
  ASSERT_TRUE(drain(kIoPool));

  const std::vector<std::string> texts = errors();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "broken pipe");
  // rfind with position 0 tests for a prefix. The rest of the text comes from the system and can
  // differ between platforms.
  EXPECT_EQ(texts[1].rfind("socket: ", 0), 0u) << texts[1];
  EXPECT_EQ(texts[2], "Unknown error");
  EXPECT_EQ(mOrder, std::vector<std::string>{"after"});
}

TEST_F(DispatcherPoolTest, WithoutHandlerThrowingTaskIsDroppedAndLoopGoesOn) {
  Dispatcher::createPool(Dispatcher::kDRMThread, mFactory, nullptr);
  Dispatcher::post(Dispatcher::kDRMThread, [] { throw std::runtime_error("ignored"); });
  std::atomic<bool> ran{false};
  // Running another task on the same pool proves that its thread survived the exception.
  EXPECT_TRUE(runOn(Dispatcher::kDRMThread, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  Dispatcher::destroyPool(Dispatcher::kDRMThread);
}

// Reports when a pool's thread body has returned, and lets a test read the
// CPU time of that thread.
class WatchedFactory : public PlatformThreadFactory {
 public:
  // Wraps the pool's loop so that the promise is fulfilled after run has returned. A promise can
  // be set once, so each factory serves a single thread.
  std::shared_ptr<PlatformThread> createThread(const std::string&,
                                               std::shared_ptr<ThreadRunnable> runnable) override {
    // The thread gets its own share of the promise, so it does not depend on the factory still
    // being there when the loop ends.
    auto ended = mEnded;
    return std::make_shared<ThreadImpl>([runnable, ended] {
      runnable->run();
      ended->set_value();
    });
  }
  bool waitEnded() {
    return mEndedFuture.wait_for(test::kPoolTimeout) == std::future_status::ready;
  }
  // Does not wait. It tells whether the thread body had already ended at the moment of the call.
  bool hasEnded() {
    return mEndedFuture.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::shared_ptr<std::promise<void>> mEnded = std::make_shared<std::promise<void>>();
  // Declared after mEnded because members are initialised in order and this one reads the promise.
  std::shared_future<void> mEndedFuture = mEnded->get_future().share();
};

TEST_F(DispatcherPoolTest, DestroyFromOwnTaskEndsLoopAfterThatTaskAndDropsTheRest) {
  auto factory = std::make_shared<WatchedFactory>();
  constexpr auto kType = Dispatcher::kDRMThread;
  Dispatcher::createPool(kType, factory, nullptr);
  // Taken before the pool is destroyed, since the checks at the end still post to it directly.
  std::shared_ptr<Dispatcher::Pool> pool = Dispatcher::getPool(kType);

  std::atomic<bool> destroyReturned{false};
  std::atomic<bool> queuedRan{false};
  // Keeps the destroying task from running until the task behind it is queued; otherwise there
  // would be nothing left to drop.
  Gate gate;
  Dispatcher::post(kType, gate.holdTask());
  Dispatcher::post(kType, [&] {
    Dispatcher::destroyPool(kType);  // must not join itself
    destroyReturned = true;
  });
  Dispatcher::post(kType, [&] { queuedRan = true; });
  gate.open();

  ASSERT_TRUE(factory->waitEnded());
  EXPECT_TRUE(destroyReturned);
  EXPECT_FALSE(queuedRan);
  EXPECT_TRUE(Dispatcher::isExtractedPool(kType));
  // A stopped pool accepts tasks and never runs them.
  pool->post([&] { queuedRan = true; });
  // Ids are still handed out after the stop. This is the pool's first delayed task, hence 0.
  EXPECT_EQ(pool->postDelayed([&] { queuedRan = true; }, milliseconds(0)), 0);
  EXPECT_FALSE(queuedRan);
}

TEST_F(DispatcherPoolTest, DestroyFromAnotherThreadWaitsForTheRunningTaskAndTheLoop) {
  auto factory = std::make_shared<WatchedFactory>();
  constexpr auto kType = Dispatcher::kMainThread;
  Dispatcher::createPool(kType, factory, nullptr);

  std::promise<void> started;
  std::atomic<bool> finished{false};
  Dispatcher::post(kType, [&] {
    started.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  });
  // The task has to be running when the pool is destroyed, because one that is still queued may be
  // dropped.
  started.get_future().wait();
  Dispatcher::destroyPool(kType);
  EXPECT_TRUE(finished);
  // Checked without waiting: destroyPool itself must have waited for the thread, and not just for
  // the task.
  EXPECT_TRUE(factory->hasEnded());
}

TEST_F(DispatcherPoolTest, StopWithJoinFromOwnThreadWouldDeadlockSoPoolStopsWithoutIt) {
  // Direct use of stop: without join from the pool's own task it returns at
  // once; the task still completes.
  auto factory = std::make_shared<WatchedFactory>();
  // Built by hand and never registered with the Dispatcher, so stop can be called directly. The
  // pool is also the runnable of its own thread.
  auto pool = std::make_shared<Dispatcher::Pool>(Dispatcher::kDRMThread, nullptr);
  pool->setThread(factory->createThread("", pool));
  std::atomic<bool> after{false};
  pool->post([&] {
    // The argument says not to join. With a join the thread would wait for its own end, and the
    // line below would not be reached.
    pool->stop(false);
    after = true;
  });
  ASSERT_TRUE(factory->waitEnded());
  EXPECT_TRUE(after);
}

// CPU time consumed so far by the thread behind the clock id.
int64_t cpuNanos(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  // Widened before the multiplication, so the nanoseconds do not overflow where time_t is 32 bits
  // wide.
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

TEST_F(DispatcherPoolTest, IdlePoolUsesNoCpuWithOrWithoutAFarDelayedTask) {
  clockid_t poolClock{};
  // Runs on the pool because pthread_self names the calling thread, and it is the worker's clock
  // that is wanted.
  ASSERT_TRUE(runOn(kIoPool, [&] { pthread_getcpuclockid(pthread_self(), &poolClock); }));
  Dispatcher::postDelayed(
      kIoPool, [] {}, boost::posix_time::hours(1));

  // Both readings surround 300 ms of idling. Constant polling would use close to 300 ms of CPU
  // time; the limit below is 20 ms.
  const int64_t before = cpuNanos(poolClock);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t used = cpuNanos(poolClock) - before;
  // A polling loop burns a core; a sleeping thread stays near zero.
  EXPECT_LT(used, 20'000'000) << "pool thread used " << used << " ns while idle";
}

// A pool with a backlog limit, fed from the IO pool's tasks.
class DispatcherBacklogTest : public DispatcherPoolTest {
 protected:
  static constexpr auto kLimited = Dispatcher::kApplicationCallbackThread;
  // Ten minutes in nanoseconds, far longer than a test should run, so a post that waits does so
  // for room and not until its time is up.
  static constexpr int64_t kNeverLong = int64_t{600} * 1'000'000'000;

  void SetUp() override {
    // The base class creates the IO pool, which plays the producer. A post waits for room just
    // when it comes from a thread that runs another pool.
    DispatcherPoolTest::SetUp();
    createPool(kLimited);
    mPool = Dispatcher::getPool(kLimited);
    // Posts wait only for a worker that is in its loop; on a loaded machine
    // the new thread may not be there yet when the test starts posting.
    ASSERT_TRUE(runOn(kLimited, [] {}));
  }

  std::shared_ptr<Dispatcher::Pool> mPool;
};

TEST_F(DispatcherBacklogTest, PostsFromAnotherPoolWaitForRoomAndKeepTheirOrder) {
  constexpr size_t kLimit = 8;
  constexpr int kTasks = 400;
  mPool->limitBacklog(kLimit, kNeverLong);
  // Atomic because the limited pool raises it while the IO pool reads it. The two variables below
  // each stay on one thread until the work is done.
  std::atomic<int> started{0};
  std::vector<int> order;  // the limited pool's thread only
  size_t mostWaiting = 0;  // the IO pool's thread only
  ASSERT_TRUE(runOn(kIoPool, [&] {
    for (int i = 0; i < kTasks; ++i) {
      mPool->post([&started, &order, i] {
        ++started;
        order.push_back(i);
        // A consumer slower than its producer.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
      // Waiting now: at most the limit, and the one taken but not begun.
      mostWaiting = std::max(mostWaiting, static_cast<size_t>(i + 1 - started.load()));
    }
  }));
  // runOn covers just the posting; up to the limit of tasks may still be waiting when it returns.
  ASSERT_TRUE(drain(kLimited));
  EXPECT_LE(mostWaiting, kLimit + 1);
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
}

TEST_F(DispatcherBacklogTest, PostsDoNotWaitForATaskThatRunsLong) {
  // Room for four tasks and a limit of 20 ms. The held task runs past that, so posts go ahead even
  // though the queue is full.
  mPool->limitBacklog(4, 20'000'000);
  Gate gate;
  mPool->post(gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  std::atomic<int> ran{0};
  // Returns although the worker is held: the held task outlasts 20 ms.
  ASSERT_TRUE(runOn(kIoPool, [&] {
    for (int i = 0; i < 50; ++i) mPool->post([&ran] { ++ran; });
  }));
  gate.open();
  ASSERT_TRUE(drain(kLimited));
  // Far more than the limit of four were queued, yet none was lost: the limit can delay a post but
  // does not discard tasks.
  EXPECT_EQ(ran.load(), 50);
}

// A pool's own task would wait for room that it alone can make, and a thread without a pool must
// not be held up. Both post 20 tasks against a limit of four.
TEST_F(DispatcherBacklogTest, ThreadsOfNoPoolAndThePoolsOwnTasksNeverWait) {
  mPool->limitBacklog(4, kNeverLong);
  std::atomic<int> ran{0};
  Gate gate;
  std::promise<void> selfPosted;
  mPool->post([&] {
    for (int i = 0; i < 20; ++i) mPool->post([&ran] { ++ran; });
    selfPosted.set_value();
  });
  // Queued behind the self-posting task, so that the host thread can meet a full queue and a held
  // worker.
  mPool->post(gate.holdTask());
  std::promise<void> hostPosted;
  test::JoiningThread host([&] {
    for (int i = 0; i < 20; ++i) mPool->post([&ran] { ++ran; });
    hostPosted.set_value();
  });
  // Both results are collected with a time-out before anything is asserted, so a failure can still
  // be cleaned up below.
  const bool selfDone =
      selfPosted.get_future().wait_for(test::kPoolTimeout) == std::future_status::ready;
  const bool hostDone =
      hostPosted.get_future().wait_for(test::kPoolTimeout) == std::future_status::ready;
  EXPECT_TRUE(selfDone) << "a task posting to its own pool waited for room";
  EXPECT_TRUE(hostDone) << "a thread that runs no pool waited for room";
  // A broken wait ends with the pool's stop at tear-down.
  if (!selfDone || !hostDone) mPool->stop(false);
  gate.open();
  // The host thread uses local variables of this test and so has to end before they go away.
  host.join();
  // After a failure the pool has been stopped, and a drain would wait for a task that never runs.
  if (!selfDone || !hostDone) return;
  ASSERT_TRUE(drain(kLimited));
  EXPECT_EQ(ran.load(), 40);
}

}  // namespace
}  // namespace plenkor
