// Bound invokers: every call posts, with copies of its arguments, to the pool
// it was bound to, and is dropped once that pool is gone.
#include "core/Dispatcher.h"
#include "core/WeakPtrThunk.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace plenkor {
namespace {

using test::drain;
using test::runOn;

// Checks functions made by Dispatcher::bind and bindCallback: calling one queues the call on its
// pool and returns, even when the caller is already on that pool. The fixture creates a pool to
// call from and a callback pool to run on. Gates hold the callback pool while a test makes a call
// and then changes something, and a drain afterwards makes the results readable from the test
// thread. Other tests cover a destroyed pool, a missing Dispatcher and targets bound through a
// weak pointer.
class DispatcherBindTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kMainThread);
    createPool(Dispatcher::kApplicationCallbackThread);
  }

  std::vector<std::string> mOrder;  // application-callback thread only
};

TEST_F(DispatcherBindTest, CallRunsOnTheBoundPoolAfterTasksAlreadyQueued) {
  boost::function<void(const std::string&)> bound =
      Dispatcher::bind(Dispatcher::kApplicationCallbackThread, [this](const std::string& text) {
        mOrder.push_back(text + (Dispatcher::isCurrentPool(Dispatcher::kApplicationCallbackThread)
                                     ? " on callback thread"
                                     : " elsewhere"));
      });
  test::Gate gate;
  Dispatcher::post(Dispatcher::kApplicationCallbackThread, gate.holdTask());
  Dispatcher::post(Dispatcher::kApplicationCallbackThread,
                   [this] { mOrder.push_back("queued first"); });
  // The callback pool is still held by the gate here, so this returns in time just because the
  // bound call posts and does not wait for its target to run.
  ASSERT_TRUE(runOn(Dispatcher::kMainThread, [&] { bound("bound call"); }));
  gate.open();
  ASSERT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
  EXPECT_EQ(mOrder, (std::vector<std::string>{"queued first", "bound call on callback thread"}));
}

TEST_F(DispatcherBindTest, CallFromItsOwnPoolRunsAfterTheCurrentTask) {
  Task bound = Dispatcher::bind(Dispatcher::kApplicationCallbackThread,
                                Task([this] { mOrder.push_back("bound"); }));
  // Both entries come from the same pool. If the bound call ran inline, "bound" would precede
  // "caller".
  ASSERT_TRUE(runOn(Dispatcher::kApplicationCallbackThread, [&] {
    bound();
    mOrder.push_back("caller");
  }));
  // The bound call was queued behind the task that made it, so the end of that task does not yet
  // mean the call has run.
  ASSERT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
  EXPECT_EQ(mOrder, (std::vector<std::string>{"caller", "bound"}));
}

TEST_F(DispatcherBindTest, ArgumentsAreCopiedAtTheTimeOfTheCall) {
  std::string received;
  // The target takes a reference, so what it sees depends on the copy stored with the queued call
  // and not on the caller's variable.
  auto bound = Dispatcher::bind(Dispatcher::kApplicationCallbackThread,
                                [&received](const std::string& text) { received = text; });
  test::Gate gate;
  Dispatcher::post(Dispatcher::kApplicationCallbackThread, gate.holdTask());
  std::string text = "at call time";
  bound(text);
  text = "changed afterwards";
  gate.open();
  ASSERT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
  EXPECT_EQ(received, "at call time");
}

TEST_F(DispatcherBindTest, FiveArgumentsArriveInOrder) {
  // The defaults differ from the values sent, so an argument that never arrived would show up.
  struct Received {
    int64_t time = 0;
    bool flag = false;
    int64_t count = 0;
    int number = 0;
    bool last = false;
  } received;
  boost::function<void(int64_t, bool, int64_t, int, bool)> bound =
      Dispatcher::bind(Dispatcher::kApplicationCallbackThread,
                       boost::function<void(int64_t, bool, int64_t, int, bool)>(
                           [&](int64_t a, bool b, int64_t c, int d, bool e) {
                             received = {a, b, c, d, e};
                           }));
  bound(1, true, 3, 4, true);
  ASSERT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
  EXPECT_EQ(received.time, 1);
  EXPECT_TRUE(received.flag);
  EXPECT_EQ(received.count, 3);
  EXPECT_EQ(received.number, 4);
  EXPECT_TRUE(received.last);
}

TEST_F(DispatcherBindTest, BindCallbackTakesEitherArgumentOrder) {
  int sum = 0;
  auto poolFirst =
      Dispatcher::bindCallback(Dispatcher::kApplicationCallbackThread, [&](int v) { sum += v; });
  auto callbackFirst = Dispatcher::bindCallback([&](int v) { sum += 10 * v; },
                                                Dispatcher::kApplicationCallbackThread);
  poolFirst(1);
  callbackFirst(2);
  ASSERT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
  // The factor 10 tells the two callbacks apart: 1 from the first and 10 * 2 from the second give
  // 21.
  EXPECT_EQ(sum, 21);
}

TEST_F(DispatcherBindTest, CallsAfterThePoolIsDestroyedDoNothingAndLogNothing) {
  std::atomic<int> calls{0};
  // Bound while the pool still exists. The pool disappears between binding and calling, and both
  // forms, with and without an argument, have to cope with that.
  auto bound = Dispatcher::bind(Dispatcher::kApplicationCallbackThread, [&](int) { ++calls; });
  Task boundTask = Dispatcher::bind(Dispatcher::kApplicationCallbackThread, Task([&] { ++calls; }));
  Dispatcher::destroyPool(Dispatcher::kApplicationCallbackThread);

  LogLevelGuard levelGuard;
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  // Capturing starts after the pool is destroyed, so whatever destroyPool may log does not count
  // against the two calls.
  LogCapture log;
  bound(1);
  boundTask();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.records().empty());
}

TEST(DispatcherBindWithoutInstance, BoundFunctionsAreNoOps) {
  LogLevelGuard levelGuard;
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  LogCapture log;
  Task task = Dispatcher::bind(Dispatcher::kMainThread, Task([] { ADD_FAILURE() << "ran"; }));
  auto withArgument =
      Dispatcher::bind(Dispatcher::kMainThread, [](int) { ADD_FAILURE() << "ran"; });
  // Binding without a Dispatcher still has to give a callable function, as calling an empty
  // boost::function throws.
  ASSERT_FALSE(task.empty());
  task();
  withArgument(7);
  // Two functions were bound but the message appears once, so just one of the two forms of bind
  // reports it.
  EXPECT_EQ(
      log.containing("Attempting to bind a task to uninitialized Dispatcher. Returning noop task.")
          .size(),
      1u);
  EXPECT_EQ(log.containing("Call to getPool when Dispatcher is not initialized").size(), 2u);
}

// Target for the weak thunk. Its total is a plain int: it is written on the callback thread and
// read after a drain.
class Owner : public std::enable_shared_from_this<Owner> {
 public:
  void add(int value) { total += value; }
  int total = 0;
};

TEST_F(DispatcherBindTest, WeakPtrThunkCallsOnlyWhileTheObjectLives) {
  auto owner = std::make_shared<Owner>();
  auto bound = Dispatcher::bind(Dispatcher::kApplicationCallbackThread,
                                makeWeakPtrThunk(owner, &Owner::add));
  bound(5);
  ASSERT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
  EXPECT_EQ(owner->total, 5);

  std::weak_ptr<Owner> watch = owner;
  test::Gate gate;
  Dispatcher::post(Dispatcher::kApplicationCallbackThread, gate.holdTask());
  bound(7);  // queued while the owner still exists
  // Drops the one strong reference while the call is queued. Had the thunk or the queued call kept
  // its own, the weak pointer would not expire.
  owner.reset();
  EXPECT_TRUE(watch.expired());  // the queued call does not keep it alive
  // The queued call now runs without its object and has to do nothing; the drain shows that the
  // pool carries on afterwards.
  gate.open();
  ASSERT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
}

}  // namespace
}  // namespace plenkor
