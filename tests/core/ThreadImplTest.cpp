// Threads over Boost.Thread: start, join, detach on destruction, priority.
#include "core/ThreadImpl.h"

#include "core/MonotonicClock.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ThreadViolations.h"

#include <boost/thread/exceptions.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace plenkor {
namespace {

constexpr std::chrono::seconds kTimeout{20};

TEST(ThreadImpl, JoinFromAnotherThreadWaitsForTheBodyAndTwiceReturnsAtOnce) {
  std::atomic<bool> finished{false};
  ThreadImpl thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  });
  thread.join();
  EXPECT_TRUE(finished);
  thread.join();
}

TEST(ThreadImpl, JoinFromInsideItsOwnBodyThrows) {
  std::promise<std::string> caught;
  std::promise<ThreadImpl*> self;
  auto selfFuture = self.get_future().share();
  auto thread = std::make_unique<ThreadImpl>([&, selfFuture] {
    try {
      selfFuture.get()->join();
      caught.set_value("no exception");
    } catch (const boost::thread_resource_error& error) {
      caught.set_value(error.what());
    }
  });
  self.set_value(thread.get());
  const std::string text = caught.get_future().get();
  EXPECT_EQ(text.rfind("boost thread: trying joining itself", 0), 0u) << text;
  thread->join();
}

TEST(ThreadImpl, DestroyingWhileTheBodyRunsReturnsAtOnceAndTheBodyFinishes) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  auto finishedFuture = finished->get_future();
  {
    ThreadImpl thread([released, finished] {
      released.wait();
      finished->set_value();
    });
  }  // detached here while the body still waits
  release.set_value();
  EXPECT_EQ(finishedFuture.wait_for(kTimeout), std::future_status::ready);
}

// What the test main waits for at each test's end: only a body that was let
// go while it ran counts, and only until it returns.
TEST(ThreadImpl, ADetachedBodyIsWaitedForUntilItReturnsAndAJoinedOneIsNot) {
  {
    ThreadImpl joined([] {});
    joined.join();
  }
  EXPECT_TRUE(ThreadImpl::waitForDetachedBodies(MonotonicClock::now()));

  std::promise<void> release;
  auto released = release.get_future().share();
  {
    ThreadImpl thread([released] { released.wait(); });
  }  // detached here while the body still waits
  // A deadline that has passed answers at once.
  EXPECT_FALSE(ThreadImpl::waitForDetachedBodies(MonotonicClock::now()));
  release.set_value();
  const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kTimeout).count();
  EXPECT_TRUE(ThreadImpl::waitForDetachedBodies(MonotonicClock::now() + limit));
}

TEST(ThreadImpl, PriorityLevelsMapMonotonicallyOntoNiceValues) {
  const int64_t levels[] = {15, 2, 1, 0, -1, -2, -15};
  std::optional<int> previous;
  for (int64_t level : levels) {
    const std::optional<int> nice = ThreadImpl::niceValueFor(level);
    ASSERT_TRUE(nice.has_value()) << level;
    if (previous) {
      EXPECT_LT(*previous, *nice) << level;
    }
    previous = nice;
  }
  EXPECT_EQ(ThreadImpl::niceValueFor(0), 0);
  for (int64_t outside : {3, -3, 14, 16, -14, -16})
    EXPECT_FALSE(ThreadImpl::niceValueFor(outside)) << outside;
}

// Runs a thread that waits; reports its own nice value when asked.
class ParkedThread {
 public:
  ParkedThread()
      : mThread([this] {
          for (;;) {
            std::unique_lock<std::mutex> lock(mMutex);
            mWake.wait(lock, [this] { return mAsk || mStop; });
            if (mStop) return;
            errno = 0;
            mNice = ::getpriority(PRIO_PROCESS, 0);  // the calling thread's own value
            mAsk = false;
            mAnswered.notify_all();
          }
        }) {}
  ~ParkedThread() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mStop = true;
    }
    mWake.notify_all();
    mThread.join();
  }
  int nice() {
    std::unique_lock<std::mutex> lock(mMutex);
    mAsk = true;
    mWake.notify_all();
    mAnswered.wait(lock, [this] { return !mAsk; });
    return mNice;
  }
  ThreadImpl& thread() { return mThread; }

 private:
  std::mutex mMutex;
  std::condition_variable mWake;
  std::condition_variable mAnswered;
  bool mAsk = false;
  bool mStop = false;
  int mNice = 0;
  ThreadImpl mThread;  // last: starts after the members it uses exist
};

TEST(ThreadImpl, SetPriorityChangesOnlyThatThreadOrLogsTheRefusal) {
  LogLevelGuard levelGuard;
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  LogCapture log;
  ParkedThread parked;
  const int ownNice = ::getpriority(PRIO_PROCESS, 0);

  // Whether the system grants a level depends on the process's privileges and
  // its current nice value; either it is applied or one error line says why.
  struct Step {
    int32_t difference;
    int nice;
  };
  const Step steps[] = {{4, 10}, {2, 0}, {0, -10}};
  size_t refusalsSoFar = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.difference);
    const int before = parked.nice();
    parked.thread().setPriority(step.difference);
    const auto refusals = log.containing("Setting main thread priority failed with code: ");
    if (refusals.size() == refusalsSoFar) {
      EXPECT_EQ(parked.nice(), step.nice);
    } else {
      ASSERT_EQ(refusals.size(), refusalsSoFar + 1);
      const CapturedRecord& refusal = refusals.back();
      EXPECT_EQ(refusal.level, PlayerLogLevel::Error);
      EXPECT_EQ(parked.nice(), before);
      refusalsSoFar = refusals.size();
    }
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), ownNice);
}

TEST(ThreadImpl, PriorityOutsideTheTableIsLoggedAndIgnored) {
  LogLevelGuard levelGuard;
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  LogCapture log;
  ParkedThread parked;
  const int before = parked.nice();
  parked.thread().setPriority(5);
  parked.thread().setPriority(INT32_MIN);  // no overflow in 2 - difference
  const auto refusals = log.containing("Setting main thread priority failed with code: ");
  ASSERT_EQ(refusals.size(), 2u);
  for (const auto& refusal : refusals) {
    EXPECT_EQ(textOf(refusal),
              "Setting main thread priority failed with code: " + std::to_string(EINVAL));
  }
  EXPECT_EQ(parked.nice(), before);
}

// The calling thread's name as the system shows it.
std::string shownName() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The name a thread is made with is shown whole. One longer than the system
// keeps is refused rather than cut to a name that says less: the thread keeps
// the name it inherited, and the refusal is a broken rule, so the test that
// gives such a name fails.
TEST(ThreadImpl, ANameIsShownWholeAndOneTheSystemCannotKeepIsRefused) {
  const std::string inherited = shownName();
  const struct {
    std::string name;
    std::string shown;
    size_t refusals;
  } cases[] = {
      {"plenkor-release", "plenkor-release", 0},  // 15 bytes, the most kept
      {"plenkor-downloads", inherited, 1},
      {"", inherited, 0},  // no name asked for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ExpectedThreadViolations violations;
    std::string shown;
    ThreadImpl thread([&shown] { shown = shownName(); }, c.name);
    thread.join();
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(violations.count(), c.refusals);
  }
}

}  // namespace
}  // namespace plenkor
