#include "NetworkTestSupport.h"
#include "core/Log.h"
#include "network/NetworkReachabilityNotifierImpl.h"
#include "network/NetworkRestoredEvent.h"
#include "network/NetworkSourceChangedEvent.h"
#include "network/NetworkStallEvents.h"
#include "network/NetworkStallMonitor.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace plenkor {
namespace {

using std::chrono::milliseconds;

class NetworkStallMonitorTest : public test::BrokerFixture {
 protected:
  void SetUp() override {
    test::BrokerFixture::SetUp();
    mTimeouts = std::make_unique<test::EventCounter>(NetworkStallMonitor::kNetworkStallTimeout);
    mRestored = std::make_unique<test::EventCounter>(NetworkStallMonitor::kNetworkRestored);
  }

  void TearDown() override {
    // The monitor goes on the main thread, as it lives there.
    ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [this] { mMonitor.reset(); }));
    mTimeouts.reset();
    mRestored.reset();
    test::BrokerFixture::TearDown();
  }

  void onMain(std::function<void(NetworkStallMonitor&)> action) {
    ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [this, action] { action(*mMonitor); }));
  }

  void makeMonitor(int64_t timeoutMs) {
    ASSERT_TRUE(test::runOn(Dispatcher::kMainThread, [this, timeoutMs] {
      mMonitor = std::make_unique<NetworkStallMonitor>(timeoutMs);
    }));
  }

  // Lets every IO-pool delivery of what was published so far arrive.
  void settle() {
    ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
    ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  }

  // Returns once the main pool has run a marker due `ms` from now and what
  // was published before has arrived. The pool runs its delayed tasks in the
  // order they come due, so every timer of the monitor due earlier has fired
  // (or is gone) by then, however slowly the machine runs.
  void passMainPoolTime(int64_t ms) {
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> passed = ran->get_future();
    Dispatcher::postDelayed(
        Dispatcher::kMainThread, [ran] { ran->set_value(); }, boost::posix_time::milliseconds(ms));
    ASSERT_EQ(passed.wait_for(test::kPoolTimeout), std::future_status::ready);
    settle();
  }

  // Longer than any wait of the test: a timer armed with it never fires here.
  static constexpr int64_t kNever = 3600000;

  std::unique_ptr<NetworkStallMonitor> mMonitor;
  std::unique_ptr<test::EventCounter> mTimeouts;
  std::unique_ptr<test::EventCounter> mRestored;
};

TEST_F(NetworkStallMonitorTest, TimeoutIsPublishedOnceWithoutValues) {
  makeMonitor(50);
  const auto started = std::chrono::steady_clock::now();
  onMain([](NetworkStallMonitor& monitor) { monitor.start(); });
  ASSERT_TRUE(mTimeouts->waitForCount(1));
  EXPECT_GE(mTimeouts->firstTime() - started, milliseconds(50));
  onMain([](NetworkStallMonitor& monitor) { EXPECT_FALSE(monitor.isArmed()); });
  passMainPoolTime(150);
  EXPECT_EQ(mTimeouts->count(), 1u);
  EXPECT_EQ(mTimeouts->sizes(), std::vector<size_t>{0});
  EXPECT_EQ(mRestored->count(), 0u);
}

TEST_F(NetworkStallMonitorTest, SecondStartReArmsFromItsOwnMoment) {
  makeMonitor(300);
  // The second start is a main-pool task due 200 ms after the first start's
  // moment and queued before it: the pool runs it before the first timer,
  // however late both run.
  auto restarted = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  onMain([restarted](NetworkStallMonitor& monitor) {
    NetworkStallMonitor* second = &monitor;
    Dispatcher::postDelayed(
        Dispatcher::kMainThread,
        [restarted, second] {
          restarted->store(std::chrono::steady_clock::now().time_since_epoch().count());
          second->start();
        },
        boost::posix_time::milliseconds(200));
    monitor.start();
  });
  ASSERT_TRUE(mTimeouts->waitForCount(1));
  ASSERT_NE(restarted->load(), 0) << "the first timer fired before the second start";
  const std::chrono::steady_clock::time_point secondStart{
      std::chrono::steady_clock::duration(restarted->load())};
  EXPECT_GE(mTimeouts->firstTime() - secondStart, milliseconds(300));
  passMainPoolTime(400);
  EXPECT_EQ(mTimeouts->count(), 1u);
}

TEST_F(NetworkStallMonitorTest, StopSilencesAnArmedMonitorAndIsHarmlessWhenIdle) {
  makeMonitor(50);
  onMain([](NetworkStallMonitor& monitor) {
    monitor.stop();
    monitor.start();
    EXPECT_TRUE(monitor.isArmed());
    monitor.stop();
    EXPECT_FALSE(monitor.isArmed());
  });
  passMainPoolTime(200);
  EXPECT_EQ(mTimeouts->count(), 0u);
  EXPECT_EQ(mRestored->count(), 0u);
}

TEST_F(NetworkStallMonitorTest, NetworkRestoredWhileIdleIsStillRepublished) {
  makeMonitor(50);
  NetworkRestoredEvent::publish();
  ASSERT_TRUE(mRestored->waitForCount(1));
  settle();
  EXPECT_EQ(mRestored->count(), 1u);
  EXPECT_EQ(mRestored->sizes(), std::vector<size_t>{0});
  EXPECT_EQ(mTimeouts->count(), 0u);
}

TEST_F(NetworkStallMonitorTest, NetworkRestoredWhileArmedDisarmsAndRepublishes) {
  // Armed for longer than the test runs, so that only the restore can end it.
  makeMonitor(kNever);
  onMain([](NetworkStallMonitor& monitor) { monitor.start(); });
  NetworkRestoredEvent::publish();
  ASSERT_TRUE(mRestored->waitForCount(1));
  onMain([](NetworkStallMonitor& monitor) { EXPECT_FALSE(monitor.isArmed()); });
  settle();
  EXPECT_EQ(mTimeouts->count(), 0u);
  // It re-arms as before.
  onMain([](NetworkStallMonitor& monitor) {
    monitor.setTimeout(50);
    monitor.start();
  });
  EXPECT_TRUE(mTimeouts->waitForCount(1));
}

TEST_F(NetworkStallMonitorTest, NewTimeoutAppliesFromTheNextStart) {
  makeMonitor(100);
  onMain([](NetworkStallMonitor& monitor) {
    monitor.start();
    monitor.setTimeout(kNever);
    EXPECT_EQ(monitor.timeoutMs(), kNever);
  });
  // The pending timer keeps its due time (with the new one it would not
  // fire within the wait).
  ASSERT_TRUE(mTimeouts->waitForCount(1));
  onMain([](NetworkStallMonitor& monitor) {
    monitor.start();
    EXPECT_TRUE(monitor.isArmed());
  });
  passMainPoolTime(300);
  EXPECT_EQ(mTimeouts->count(), 1u);
  onMain([](NetworkStallMonitor& monitor) { monitor.stop(); });
}

TEST_F(NetworkStallMonitorTest, TimerQueuedBehindBusyPoolAfterStopDoesNotFire) {
  makeMonitor(20);
  onMain([](NetworkStallMonitor& monitor) { monitor.start(); });
  const auto armed = std::chrono::steady_clock::now();
  test::Gate gate;
  Dispatcher::post(Dispatcher::kMainThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  // The timer is due once its time-out has passed since before `armed`;
  // stop it from another thread (as the engine's shutdown does) before the
  // held pool runs again.
  std::this_thread::sleep_until(armed + milliseconds(25));
  mMonitor->stop();
  gate.open();
  settle();
  EXPECT_EQ(mTimeouts->count(), 0u);
}

TEST_F(NetworkStallMonitorTest, DestroyedMonitorIgnoresQueuedWork) {
  makeMonitor(20);
  onMain([](NetworkStallMonitor& monitor) { monitor.start(); });
  const auto armed = std::chrono::steady_clock::now();
  test::Gate gate;
  Dispatcher::post(Dispatcher::kMainThread, gate.holdTask());
  ASSERT_TRUE(gate.waitEntered());
  std::this_thread::sleep_until(armed + milliseconds(25));  // the timer is due
  // Queued behind the gate: a restore delivery and (perhaps) the timer.
  NetworkRestoredEvent::publish();
  Dispatcher::post(Dispatcher::kMainThread, [this] { mMonitor.reset(); });
  gate.open();
  settle();
  // Whatever ran before the reset is consistent; nothing touched freed memory.
  EXPECT_LE(mTimeouts->count(), 1u);
}

TEST_F(NetworkStallMonitorTest, WithoutMainPoolTheMonitorStaysIdle) {
  makeMonitor(10);
  Dispatcher::destroyPool(Dispatcher::kMainThread);
  {
    // With the main pool gone, the test's thread is the one that plays it.
    const test::PoolRole mainThread(Dispatcher::kMainThread);
    NetworkStallMonitor orphan(10);
    orphan.start();
    EXPECT_FALSE(orphan.isArmed());
    orphan.stop();
  }
  // Recreate the pool for the fixture's teardown of mMonitor.
  createPool(Dispatcher::kMainThread);
}

class ReachabilityNotifierTest : public test::BrokerFixture {};

TEST_F(ReachabilityNotifierTest, ReachableRepublishesRestoredAndTypeChangePublishesSourceChanged) {
  LogLevelGuard levelGuard;
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  LogCapture capture;
  test::EventCounter restored(NetworkStallMonitor::kNetworkRestored);
  test::EventCounter sourceChanged(NetworkSourceChangedEvent::kName);
  NetworkReachabilityNotifierImpl notifier;

  notifier.onReachabilityChanged(false);
  notifier.onReachabilityChanged(true);
  notifier.onNetworkTypeChanged("WIRED");
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));

  EXPECT_EQ(restored.count(), 1u);
  EXPECT_EQ(sourceChanged.count(), 1u);
  EXPECT_EQ(sourceChanged.sizes(), std::vector<size_t>{0});
  EXPECT_EQ(capture.containing("platform network is now unreachable").size(), 1u);
  EXPECT_EQ(capture.containing("platform network is now reachable").size(), 1u);
  EXPECT_EQ(capture.containing("platform network is now WIRED").size(), 1u);
}

}  // namespace
}  // namespace plenkor
