/*
 * Checks the background loop that keeps the settings store in step with the remote configuration:
 * a task is posted with a delay, running it starts a sync, and the outcome decides the delay of
 * the next post. The driver records the posts, so a test runs them by hand and reads their delays
 * instead of waiting them out. Settings are loaded before the updater starts, because the stored
 * retrieval time determines the first delay. Several tests compare the complete list of log
 * messages, which pins the order of the steps as well.
 */
#include "support/RemoteConfigTestSupport.h"

#include "config/BelvoException.h"
#include "config/BelvoNetworkException.h"
#include "config/BelvoThrottleException.h"
#include "config/Config.h"
#include "config/ConfigUpdater.h"
#include "support/LogLevelGuard.h"

#include <plenkor/ClientInfo.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include <stdlib.h>

namespace plenkor {
namespace {

namespace pt = boost::posix_time;
using test::kTag32;
using test::ScriptedFetcher;

using test::answer;
using test::fail;

class ConfigUpdaterTest : public ::testing::Test {
 protected:
  // Complete message lists are compared, so the log level has to let the updater's least severe
  // messages through.
  void SetUp() override { Log::instance().setLogLevel(PlayerLogLevel::Trace); }

  // The updater is finished before the store it writes to is shut down; the other order could
  // leave a sync working without a store.
  void TearDown() override {
    mDriver.finish();
    Config::shutdown();
  }

  std::string settingsText() const { return mSettings.text(); }

  // Loads the settings, makes the updater and starts it.
  void start(const std::string& settings = "{}") {
    // A failed ASSERT leaves only this function, not the test that called it, so the test would
    // carry on after a failed start.
    ASSERT_TRUE(mSettings.load(settings));
    ASSERT_TRUE(mDriver.start(mFetcher));
  }

  std::vector<std::string> updaterMessages() const { return test::updaterMessages(mLog); }

  LogLevelGuard mLevel;
  LogCapture mLog;
  test::SettingsFolder mSettings;
  std::shared_ptr<ScriptedFetcher> mFetcher = std::make_shared<ScriptedFetcher>();
  // Declared last and therefore destroyed first, while the fetcher, the settings folder and the
  // log still exist.
  test::UpdaterDriver mDriver;
};

TEST_F(ConfigUpdaterTest, FirstDelayFollowsTheStoredTime) {
  struct Case {
    std::string stored;  // the settings' "belvo_retrieval_timestamp", or none
    std::string delay;
  };
  // The clock stands at 1800000000 and a period is 30 minutes. A time 600 seconds back leaves 30 -
  // 10 = 20 minutes; one 7200 seconds ahead gives 120 + 30 minutes, or 02:30. A time at least one
  // period old, a zero, and a text that gives no usable time all mean a sync at once.
  const Case cases[] = {
      {"", "00:00:00"},
      {"1799999400", "00:20:00"},  // 10 minutes ago
      {"1799997300", "00:00:00"},  // 45 minutes ago
      {"1799998200", "00:00:00"},  // exactly one period ago
      {"1800007200", "02:30:00"},  // 2 hours ahead of the clock
      {"0", "00:00:00"},
      {"soon", "00:00:00"},
      {"99999999999999999", "00:00:00"},  // no time a clock can hold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // A log of its own for each case; the fixture's log would also hold the messages of the cases
    // before.
    LogCapture log;
    start(c.stored.empty() ? "{}" : "{\"belvo_retrieval_timestamp\":\"" + c.stored + "\"}");
    EXPECT_EQ(pt::to_simple_string(mDriver.posts.delay(0)), c.delay);
    EXPECT_EQ(test::updaterMessages(log),
              std::vector<std::string>{"Scheduling new sync to run in: " + c.delay});
    // The next case loads and starts afresh, so both are taken down here in TearDown's order.
    // TearDown repeats the two calls after the last case, so they must bear being called twice.
    mDriver.finish();
    Config::shutdown();
  }
}

TEST_F(ConfigUpdaterTest, FailuresRetryTwiceThenWaitAPeriod) {
  for (int i = 0; i < 5; ++i)
    mFetcher->then(fail<BelvoNetworkException>("down " + std::to_string(i)));
  mFetcher->then(fail<BelvoThrottleException>(5));
  mFetcher->then(fail<BelvoNetworkException>("down again"));
  start();

  // Failures one and two are retried after 15 minutes. The third gives up, waits a whole period
  // and sets the count back, so failures four and five count as one and two again.
  const std::vector<std::string> delays = {"00:15:00", "00:15:00", "00:30:00", "00:15:00",
                                           "00:15:00"};
  for (const std::string& delay : delays) {
    ASSERT_TRUE(mDriver.runNextSync());
    EXPECT_EQ(mDriver.latestDelayText(), delay);
  }
  // Throttled: the service's 5 seconds plus the manager's jitter; the count
  // starts again.
  ASSERT_TRUE(mDriver.runNextSync());
  EXPECT_GE(mDriver.latestDelay(), pt::seconds(5));
  EXPECT_LT(mDriver.latestDelay(), pt::seconds(10));
  // Two failures were counted before the throttle. Had it not reset the count, this one would be
  // the third and wait 30 minutes.
  ASSERT_TRUE(mDriver.runNextSync());
  EXPECT_EQ(mDriver.latestDelayText(), "00:15:00");

  const std::vector<std::string> messages = updaterMessages();
  // The throttle's post is the seventh.
  const std::string throttledMs = std::to_string(mDriver.posts.delay(6).total_milliseconds());
  // A counted retry logs "failed, retrying" without a "Scheduling" line; that line comes at the
  // start, after giving up and after a throttle. The throttle's wait contains random jitter, so
  // its two messages are built from the delay actually posted.
  const std::vector<std::string> expected = {
      "Scheduling new sync to run in: 00:00:00",
      "Running belvo manager sync",
      "Failed to fetch belvo config with error msg: down 0",
      "Belvo sync attempt 1 failed, retrying.",
      "Running belvo manager sync",
      "Failed to fetch belvo config with error msg: down 1",
      "Belvo sync attempt 2 failed, retrying.",
      "Running belvo manager sync",
      "Failed to fetch belvo config with error msg: down 2",
      "Unable to fetch configuration from Belvo after 3 attempts.",
      "Scheduling new sync to run in: 00:30:00",
      "Running belvo manager sync",
      "Failed to fetch belvo config with error msg: down 3",
      "Belvo sync attempt 1 failed, retrying.",
      "Running belvo manager sync",
      "Failed to fetch belvo config with error msg: down 4",
      "Belvo sync attempt 2 failed, retrying.",
      "Running belvo manager sync",
      "Request to Belvo throttled - retry in " + throttledMs + " milliseconds...",
      "Scheduling new sync to run in: " + pt::to_simple_string(mDriver.posts.delay(6)),
      "Running belvo manager sync",
      "Failed to fetch belvo config with error msg: down again",
      "Belvo sync attempt 1 failed, retrying.",
  };
  EXPECT_EQ(messages, expected);
}

TEST_F(ConfigUpdaterTest, ThrottleCallbackSchedulesTheGivenTime) {
  start();
  // Called directly, without a sync. The 5000 ms become exactly 5 seconds, which shows that the
  // updater adds no jitter of its own. The start has already made one post, so this one is the
  // second.
  mDriver.updater->onThrottled(5000);
  ASSERT_TRUE(mDriver.posts.waitFor(2));
  EXPECT_EQ(mDriver.posts.delay(1), pt::seconds(5));
  const std::vector<std::string> messages = updaterMessages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2],
            "Request to Belvo throttled - retry in 5000 milliseconds...");
  EXPECT_EQ(messages.back(), "Scheduling new sync to run in: 00:00:05");
}

TEST_F(ConfigUpdaterTest, ReceivedConfigurationsReplaceTheSettings) {
  mFetcher->then(answer("{\"zarnel\":{\"remote\":\"1\"}}", kTag32, true));
  mFetcher->then(answer("", kTag32, false));
  // Valid JSON that the settings store refuses (nested too deeply for it).
  mFetcher->then(answer(std::string(600, '[') + std::string(600, ']'), kTag32, true));
  mFetcher->then(answer("", kTag32, true));  // an update without its text
  start("{\"zarnel\":{\"local\":\"1\"}}");

  ASSERT_TRUE(mDriver.runNextSync());
  EXPECT_EQ(mDriver.latestDelayText(), "00:30:00");
  EXPECT_EQ(Config::get<std::string>("zarnel.remote", ""), "1");
  // The received text replaces the settings as a whole and is not merged, so a key found only in
  // the old text is gone.
  EXPECT_EQ(Config::get<std::string>("zarnel.local", "gone"), "gone");
  const int64_t stamped = Config::get<int64_t>(Config::kModifiedTimeKey, 0);
  EXPECT_GT(stamped, 0);
  // The new text and its time stamp reach the settings file as well as the memory. The text was
  // sent without a space after the colon, so the file holds the store's own formatting of it.
  EXPECT_NE(settingsText().find("\"remote\": \"1\""), std::string::npos);
  EXPECT_NE(settingsText().find(std::to_string(stamped)), std::string::npos);

  ASSERT_TRUE(mDriver.runNextSync());
  EXPECT_EQ(mDriver.latestDelayText(), "00:30:00");
  // The store's refusal: retried after 15 minutes, not counted as a failure.
  ASSERT_TRUE(mDriver.runNextSync());
  EXPECT_EQ(mDriver.latestDelayText(), "00:15:00");
  EXPECT_EQ(Config::get<std::string>("zarnel.remote", ""), "1");
  ASSERT_TRUE(mDriver.runNextSync());
  EXPECT_EQ(mDriver.latestDelayText(), "00:30:00");
  EXPECT_EQ(Config::get<std::string>("zarnel.remote", ""), "1");
  // Neither the refused text nor the update without text touched the store: the value and the
  // stamp are still those of the first sync.
  EXPECT_EQ(Config::get<int64_t>(Config::kModifiedTimeKey, 0), stamped);

  const std::vector<std::string> messages = updaterMessages();
  // "Belvo sync attempt 0 failed" belongs to the store's refusal: the message prints the failure
  // count, and a refusal does not raise it.
  const std::vector<std::string> expected = {
      "Scheduling new sync to run in: 00:00:00",
      "Running belvo manager sync",
      "Received a modified belvo configuration",
      "Scheduling new sync to run in: 00:30:00",
      "Running belvo manager sync",
      "Received an unmodified belvo configuration",
      "Scheduling new sync to run in: 00:30:00",
      "Running belvo manager sync",
      "Received a modified belvo configuration",
      "Belvo sync attempt 0 failed, retrying.",
      "Running belvo manager sync",
      "Received a modified belvo configuration",
      "The modified belvo configuration carries no text; keeping the settings",
      "Scheduling new sync to run in: 00:30:00",
  };
  EXPECT_EQ(messages, expected);
}

TEST_F(ConfigUpdaterTest, AnExceptionOutOfTheManagerEndsSyncing) {
  mFetcher->then(fail<BelvoException>("ETag size is invalid"));
  start();
  mDriver.posts.run(0);
  mDriver.updater->stop();  // the sync thread has ended once this returns
  // The only post is the one made at the start. Unlike a network failure, an exception that leaves
  // the manager's sync brings neither a retry nor a new period.
  EXPECT_EQ(mDriver.posts.count(), 1u);
  const std::vector<std::string> messages = updaterMessages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Belvo sync failed with exception: ETag size is invalid");
}

TEST_F(ConfigUpdaterTest, StopBeforeAnySyncReturnsAtOnce) {
  start();
  mDriver.updater->stop();
  // Stopped: the pending task starts nothing.
  mDriver.posts.run(0);
  // A repeated stop has to be harmless, here after the pending task has run without effect.
  mDriver.updater->stop();
  EXPECT_TRUE(mFetcher->calls().empty());
  EXPECT_EQ(updaterMessages(), std::vector<std::string>{"Scheduling new sync to run in: 00:00:00"});
}

TEST_F(ConfigUpdaterTest, ASyncThatOutlivesStopLeavesTheSettingsAlone) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  mFetcher->then([&, released](const ScriptedFetcher::Call& call) {
    entered.set_value();
    released.wait();
    return test::networkRecord(call.resourceName, "{\"late\":\"1\"}", kTag32, true);
  });
  start();
  const std::string before = settingsText();
  // The task only starts the sync on another thread, so run returns while the fetcher is still
  // waiting for its release.
  mDriver.posts.run(0);
  ASSERT_EQ(entered.get_future().wait_for(test::kTestWait), std::future_status::ready);

  // Waits the bounded time for the sync, which still waits on its answer.
  mDriver.updater->stop();
  // The store goes away while the sync is still inside the fetcher, as happens when an answer is
  // slow at shutdown.
  Config::shutdown();
  // Opened only now, so it holds nothing but what is logged after the store is gone.
  LogCapture afterShutdown;
  release.set_value();
  // This message shows that the late answer did reach the updater, so the unchanged settings below
  // are due to the stop and not to a lost answer.
  ASSERT_TRUE(mLog.waitFor("Received a modified belvo configuration", test::kTestWait));
  mDriver.updater->stop();  // now the thread ends within the bound

  EXPECT_EQ(settingsText(), before);
  // The late sync has not scheduled a successor either; after a stop the chain of posts ends.
  EXPECT_EQ(mDriver.posts.count(), 1u);
  // Not even a message about a store that is gone.
  EXPECT_TRUE(afterShutdown.containing("uninitialized").empty());
}

}  // namespace
}  // namespace plenkor
