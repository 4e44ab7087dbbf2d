// The Dispatcher's registry on real pools: missing, destroyed and never
// created pools with their log lines, inline dispatch, current pool types.
#include "core/Dispatcher.h"
#include "core/DispatcherPool.h"
#include "core/PlatformThreadFactory.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <boost/function.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <utility>

namespace plenkor {
namespace {

using boost::posix_time::milliseconds;
using test::drain;
using test::runOn;

// Types that no test ever creates: looking them up is always a caller's fault.
constexpr auto kNeverCreated = Dispatcher::kDriverThread;
// poolTypeName gives this value, between kDriverThread (4) and kUntrackedThread (6), an empty
// string; the cast lets tests hand the registry a number without a name.
constexpr auto kUnnamedType = static_cast<Dispatcher::PoolType>(5);

using Line = std::pair<PlayerLogLevel, std::string>;

// The registry's own lines (picked by how their texts begin), with their levels.
std::vector<Line> registryLines(const LogCapture& capture) {
  // Matching is by prefix, so "Attempting to post a task to " picks up both the uninitialized and
  // the destroyed-pool endings. A registry message whose beginning is absent here stays invisible
  // to every exact comparison below.
  static const std::vector<std::string> kRegistryTexts = {
      "A pool already exists for type ",
      "Attempting to bind a task to uninitialized Dispatcher",
      "Attempting to post a task to ",
      "Call to extractPool when Dispatcher is not initialized",
      "Call to getPool when Dispatcher is not initialized",
      "Could not find pool for type ",
  };
  std::vector<Line> lines;
  for (const CapturedRecord& record : capture.beginningWith(kRegistryTexts)) {
    lines.emplace_back(record.level, textOf(record));
  }
  return lines;
}

class DispatcherTest : public test::DispatcherFixture {
 protected:
  LogLevelGuard mLevelGuard;
  LogCapture mLog;

  void SetUp() override {
    // The destroyed-pool test expects a Debug line, which a stricter level could keep out of the
    // capture.
    Log::instance().setLogLevel(PlayerLogLevel::Trace);
    DispatcherFixture::SetUp();
  }
};

// One post gives two lines in a fixed order: the pool lookup reports the missing instance, then
// post reports the dropped task. Neither throws.
TEST_F(DispatcherTest, WithoutInstancePostingDropsWithTwoWarnings) {
  Dispatcher::shutdown();
  std::atomic<bool> ran{false};
  Dispatcher::post(Dispatcher::kIOThread, [&] { ran = true; });
  EXPECT_EQ(
      registryLines(mLog),
      (std::vector<Line>{
          {PlayerLogLevel::Warning, "Call to getPool when Dispatcher is not initialized"},
          {PlayerLogLevel::Warning, "Attempting to post a task to uninitialized Dispatcher"}}));
  EXPECT_EQ(Dispatcher::postDelayed(
                Dispatcher::kIOThread, [] {}, milliseconds(1)),
            -1);
  EXPECT_FALSE(Dispatcher::cancelDelayed(Dispatcher::kIOThread, 0));
  EXPECT_EQ(Dispatcher::extractPool(Dispatcher::kIOThread), nullptr);
  // Only the last line is compared, because postDelayed and cancelDelayed above may have added
  // lines of their own.
  EXPECT_EQ(
      registryLines(mLog).back(),
      Line(PlayerLogLevel::Warning, "Call to extractPool when Dispatcher is not initialized"));
  // Unlike posting, creating a pool without an instance is an exception, not a logged drop. The
  // catch is written out so that the message can be checked too.
  try {
    Dispatcher::createPool(Dispatcher::kIOThread, mFactory, nullptr);
    FAIL() << "createPool without an instance must throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Call to createPool when Dispatcher is not initialized");
  }
  EXPECT_FALSE(ran);
}

// A type that never had a pool throws from the lookup itself, whereas a destroyed one yields null
// and its tasks are dropped.
TEST_F(DispatcherTest, NeverCreatedTypeLogsAndThrows) {
  EXPECT_THROW(Dispatcher::post(kNeverCreated, [] {}), Dispatcher::InvalidThreadException);
  // Compared before the further lookups below can add lines. There is a single Error and no
  // Warning, since the exception leaves post before it can report a dropped task.
  EXPECT_EQ(registryLines(mLog),
            std::vector<Line>{Line(PlayerLogLevel::Error, "Could not find pool for type 4")});
  try {
    Dispatcher::getPool(kUnnamedType);
    FAIL() << "getPool of a type never created must throw";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "No such thread");
  }
  EXPECT_THROW(Dispatcher::postDelayed(
                   kNeverCreated, [] {}, milliseconds(0)),
               Dispatcher::InvalidThreadException);
  EXPECT_THROW(Dispatcher::cancelDelayed(kNeverCreated, 0), Dispatcher::InvalidThreadException);
  EXPECT_THROW(Dispatcher::bind(kNeverCreated, Task([] {})), Dispatcher::InvalidThreadException);
}

// Five lines are expected from three calls: post logs an Error and a Warning, postDelayed an Error
// and a Debug line, cancelDelayed just the Error. The 1 in the texts is kIOThread's numeric value.
TEST_F(DispatcherTest, DestroyedPoolDropsTasksAfterErrorAndWarning) {
  createPool(Dispatcher::kIOThread);
  Dispatcher::destroyPool(Dispatcher::kIOThread);
  EXPECT_TRUE(Dispatcher::isExtractedPool(Dispatcher::kIOThread));
  // Marks where the lines of the three calls below begin, so whatever creation and destruction
  // logged is left out.
  const size_t before = registryLines(mLog).size();

  Dispatcher::post(Dispatcher::kIOThread, [] { ADD_FAILURE() << "ran on a destroyed pool"; });
  EXPECT_EQ(Dispatcher::postDelayed(
                Dispatcher::kIOThread, [] {}, milliseconds(0)),
            -1);
  EXPECT_FALSE(Dispatcher::cancelDelayed(Dispatcher::kIOThread, 0));

  // registryLines builds a new vector per call, so one copy is kept: both iterators of the range
  // must come from the same vector.
  const std::vector<Line> lines = registryLines(mLog);
  EXPECT_EQ(std::vector<Line>(lines.begin() + before, lines.end()),
            (std::vector<Line>{
                {PlayerLogLevel::Error, "Could not find pool for type 1"},
                {PlayerLogLevel::Warning, "Attempting to post a task to uninitialized Dispatcher"},
                {PlayerLogLevel::Error, "Could not find pool for type 1"},
                {PlayerLogLevel::Debug,
                 "Attempting to post a task to a pool has been destroyed . Pool Type: 1"},
                {PlayerLogLevel::Error, "Could not find pool for type 1"}}));
}

// The mark of a destroyed type outlives the instance: after shutdown and initialize, getPool still
// returns null where a never created type would throw. It therefore also carries over between
// tests of one process, which is why the throwing tests need types that are never created.
TEST_F(DispatcherTest, DestroyedTypeStaysExtractedAcrossShutdownUntilCreatedAgain) {
  createPool(Dispatcher::kApplicationCallbackThread);
  Dispatcher::destroyPool(Dispatcher::kApplicationCallbackThread);
  Dispatcher::shutdown();
  Dispatcher::initialize();
  EXPECT_EQ(Dispatcher::getPool(Dispatcher::kApplicationCallbackThread), nullptr);

  createPool(Dispatcher::kApplicationCallbackThread);
  EXPECT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
}

// Destroying must not mark such a type as extracted; otherwise later lookups of it would return
// null instead of throwing, and NeverCreatedTypeLogsAndThrows would depend on test order.
TEST_F(DispatcherTest, DestroyingATypeWithoutPoolDoesNothing) {
  Dispatcher::destroyPool(kUnnamedType);
  EXPECT_FALSE(Dispatcher::isExtractedPool(kUnnamedType));
  EXPECT_TRUE(registryLines(mLog).empty());
}

TEST_F(DispatcherTest, InitializeTwiceKeepsPools) {
  createPool(Dispatcher::kIOThread);
  Dispatcher::initialize();
  EXPECT_TRUE(drain(Dispatcher::kIOThread));
}

// Wraps a real factory to show whether createPool asked for a thread, and to make that request
// fail on demand. Tests set and read the public fields directly.
class CountingFactory : public PlatformThreadFactory {
 public:
  explicit CountingFactory(std::shared_ptr<PlatformThreadFactory> inner)
      : mInner(std::move(inner)) {}
  std::shared_ptr<PlatformThread> createThread(const std::string& name,
                                               std::shared_ptr<ThreadRunnable> runnable) override {
    // Recorded before the failure check, so a refused request is counted as well.
    names.push_back(name);
    if (fail) throw std::runtime_error("no threads left");
    return mInner->createThread(name, std::move(runnable));
  }
  std::vector<std::string> names;
  bool fail = false;

 private:
  std::shared_ptr<PlatformThreadFactory> mInner;
};

// The second createPool returns without throwing and leaves the first pool in place. A single
// recorded name proves that the refusal came before the factory was asked.
TEST_F(DispatcherTest, SecondPoolForRegisteredTypeIsRefusedBeforeItsThreadStarts) {
  auto factory = std::make_shared<CountingFactory>(mFactory);
  Dispatcher::createPool(Dispatcher::kIOThread, factory, nullptr);
  std::shared_ptr<Dispatcher::Pool> first = Dispatcher::getPool(Dispatcher::kIOThread);
  Dispatcher::createPool(Dispatcher::kIOThread, factory, nullptr);
  EXPECT_EQ(Dispatcher::getPool(Dispatcher::kIOThread), first);
  EXPECT_EQ(factory->names, std::vector<std::string>{"plenkor-io"});
  Dispatcher::destroyPool(Dispatcher::kIOThread);
}

// The factory's exception passes through createPool to the caller. getPool then throws rather than
// returning null, so the type is neither registered nor marked as destroyed.
TEST_F(DispatcherTest, FailedThreadCreationRegistersNothing) {
  auto factory = std::make_shared<CountingFactory>(mFactory);
  factory->fail = true;
  // No other test here uses 40, so no earlier pool or mark can influence the lookup.
  constexpr auto kType = static_cast<Dispatcher::PoolType>(40);
  EXPECT_THROW(Dispatcher::createPool(kType, factory, nullptr), std::runtime_error);
  EXPECT_THROW(Dispatcher::getPool(kType), Dispatcher::InvalidThreadException);
}

TEST_F(DispatcherTest, DispatchRunsInlineOnlyOnTheTargetPool) {
  createPool(Dispatcher::kMainThread);
  createPool(Dispatcher::kIOThread);
  std::vector<std::string> order;  // main pool's thread only
  ASSERT_TRUE(runOn(Dispatcher::kMainThread, [&] {
    // Were this queued, the task would run only after the current one ended, and the order would
    // be reversed.
    Dispatcher::dispatch(Dispatcher::kMainThread, [&] { order.push_back("inline"); });
    order.push_back("after dispatch");
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"inline", "after dispatch"}));

  // From another pool (or a host thread) it only queues.
  order.clear();
  // "returned" is pushed from the IO pool's thread while the gate holds the main pool. The gate
  // opens only afterwards, so the two pushes into the unlocked vector cannot overlap.
  ASSERT_TRUE(runOn(Dispatcher::kIOThread, [&] {
    test::Gate gate;
    Dispatcher::post(Dispatcher::kMainThread, gate.holdTask());
    Dispatcher::dispatch(Dispatcher::kMainThread, [&] { order.push_back("queued"); });
    order.push_back("returned");  // the main pool is held, so this comes first
    gate.open();
  }));
  // runOn waited for the IO task alone; "queued" may still be pending on the main pool, and it
  // writes to this test's locals.
  ASSERT_TRUE(drain(Dispatcher::kMainThread));
  EXPECT_EQ(order, (std::vector<std::string>{"returned", "queued"}));
}

// An inline task runs on the caller's own stack, so its exception unwinds into the code that
// called dispatch and not into the pool's error handler; hence errors() stays empty.
TEST_F(DispatcherTest, InlineDispatchFailuresReachTheCaller) {
  createPool(Dispatcher::kMainThread);
  std::string caught;
  ASSERT_TRUE(runOn(Dispatcher::kMainThread, [&] {
    try {
      Dispatcher::dispatch(Dispatcher::kMainThread,
                           [] { throw std::runtime_error("inline failure"); });
    } catch (const std::exception& error) {
      caught = error.what();
    }
    try {
      // An empty Task is not filtered out: invoking it inline throws boost's own exception.
      Dispatcher::dispatch(Dispatcher::kMainThread, Task());
    } catch (const boost::bad_function_call&) {
      caught += " + empty";
    }
  }));
  EXPECT_EQ(caught, "inline failure + empty");
  EXPECT_TRUE(errors().empty());
}

// Both the test's thread and a plain std::thread belong to no pool, and both report
// kUntrackedThread.
TEST_F(DispatcherTest, CurrentPoolTypeIsThePoolsOwnOnItsThreadAndUntrackedElsewhere) {
  createPool(Dispatcher::kDRMThread);
  EXPECT_EQ(Dispatcher::currentPoolType(), Dispatcher::kUntrackedThread);
  EXPECT_TRUE(Dispatcher::isCurrentPool(Dispatcher::kUntrackedThread));
  std::thread([] { EXPECT_TRUE(Dispatcher::isCurrentPool(Dispatcher::kUntrackedThread)); }).join();

  // Starts as a value the pool must not report, so the comparison fails unless the task really
  // wrote its own type.
  Dispatcher::PoolType seen = Dispatcher::kUntrackedThread;
  ASSERT_TRUE(runOn(Dispatcher::kDRMThread, [&] { seen = Dispatcher::currentPoolType(); }));
  EXPECT_EQ(seen, Dispatcher::kDRMThread);
}

// A plain TEST without the fixture: naming needs no initialized Dispatcher. Values without a name,
// such as 5, 8 and -1, give an empty string instead of throwing.
TEST(DispatcherPoolTypeName, NamesTheEnumerators) {
  const std::pair<int, const char*> cases[] = {{0, "kMainThread"},
                                               {1, "kIOThread"},
                                               {2, "kApplicationCallbackThread"},
                                               {3, "kDRMThread"},
                                               {4, "kDriverThread"},
                                               {5, ""},
                                               {6, "kUntrackedThread"},
                                               {7, "kDownloadThread"},
                                               {8, ""},
                                               {-1, ""}};
  for (const auto& [value, name] : cases) {
    // The number is added to the failure message because an empty name would not tell which case
    // failed.
    EXPECT_EQ(Dispatcher::poolTypeName(static_cast<Dispatcher::PoolType>(value)), name) << value;
  }
}

}  // namespace
}  // namespace plenkor
