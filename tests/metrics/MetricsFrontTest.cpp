/*
 * Drives the static Metrics front through its life: no reporter, one installed, a second one
 * refused, shutdown, and a new installation. A recording reporter counts its starts and shutdowns
 * and stores event names, so the tests see what the front passed on. The front is shared by the
 * whole process, so each test ends by shutting it down.
 */
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

// The counters are atomic and the names have their own mutex, since the racing test calls one
// reporter from several threads.
class RecordingReporter : public Metrics::MetricReporter {
 public:
  void start() override { ++starts; }
  void report(const MetricsEvent& event) override {
    // The front never holds its lock while it calls the reporter.
    EXPECT_TRUE(Metrics::isInitialized() || shuttingDown);
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(event.getName());
  }
  void shutdown() override {
    // Raised first, so a report still under way during shutdown is accepted although the front may
    // already count as empty.
    shuttingDown = true;
    ++shutdowns;
  }

  std::atomic<int> starts{0};
  std::atomic<int> shutdowns{0};
  std::atomic<bool> shuttingDown{false};
  std::mutex mutex;
  std::vector<std::string> names;
};

class MetricsFrontTest : public ::testing::Test {
 protected:
  void TearDown() override { Metrics::shutdown(); }
};

TEST_F(MetricsFrontTest, ReportWithoutReporterLogsOncePerCallAndDrops) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture capture;
  EXPECT_FALSE(Metrics::isInitialized());
  Metrics::report(MetricsEvent("lost"));
  Metrics::report(MetricsEvent("lost"));
  const auto lost =
      capture.containing("Attempted to report events with an uninitialized Metrics reporter");
  ASSERT_EQ(lost.size(), 2u);
  // Events outside the reporter's life are expected losses: at debug.
  EXPECT_EQ(lost[0].level, PlayerLogLevel::Debug);
}

TEST_F(MetricsFrontTest, InstalledReporterIsStartedOnceAndReceivesEvents) {
  auto reporter = std::make_shared<RecordingReporter>();
  Metrics::setReporter(reporter);
  EXPECT_TRUE(Metrics::isInitialized());
  EXPECT_EQ(reporter->starts.load(), 1);
  Metrics::report(MetricsEvent("one"));
  Metrics::report(MetricsEvent("two"));
  EXPECT_EQ(reporter->names, (std::vector<std::string>{"one", "two"}));
}

TEST_F(MetricsFrontTest, SecondReporterIsNeitherInstalledNorStarted) {
  auto first = std::make_shared<RecordingReporter>();
  auto second = std::make_shared<RecordingReporter>();
  Metrics::setReporter(first);
  Metrics::setReporter(second);
  EXPECT_EQ(second->starts.load(), 0);
  // The test holds the sole reference, so the front kept no copy of the refused reporter.
  EXPECT_EQ(second.use_count(), 1);
  Metrics::report(MetricsEvent("e"));
  EXPECT_EQ(first->names.size(), 1u);
  EXPECT_TRUE(second->names.empty());
}

TEST_F(MetricsFrontTest, ShutdownStopsTheReporterAndEmptiesTheFront) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture capture;
  auto reporter = std::make_shared<RecordingReporter>();
  Metrics::setReporter(reporter);
  Metrics::shutdown();
  EXPECT_EQ(reporter->shutdowns.load(), 1);
  EXPECT_FALSE(Metrics::isInitialized());
  // The front has let go of its reference, and the reporter can die with the test.
  EXPECT_EQ(reporter.use_count(), 1);
  Metrics::report(MetricsEvent("late"));
  EXPECT_TRUE(reporter->names.empty());
  // A late event after shutdown is an expected loss: at debug, not an error.
  const auto late =
      capture.containing("Attempted to report events with an uninitialized Metrics reporter");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].level, PlayerLogLevel::Debug);
  // A repeated shutdown does nothing, so the count stays at 1 and the fixture's own call
  // afterwards is harmless.
  Metrics::shutdown();
  EXPECT_EQ(reporter->shutdowns.load(), 1);

  // A new reporter can be installed again.
  auto next = std::make_shared<RecordingReporter>();
  Metrics::setReporter(next);
  EXPECT_EQ(next->starts.load(), 1);
}

// Has no check of its own after the loop: it relies on the check inside report and on the run
// ending without a crash.
TEST_F(MetricsFrontTest, ReportsRacingWithInstallationAndShutdownSeeAWholeReporter) {
  std::atomic<bool> running{true};
  std::vector<std::thread> reporters;
  for (int i = 0; i < 4; ++i) {
    reporters.emplace_back([&running] {
      while (running) Metrics::report(MetricsEvent("race"));
    });
  }
  for (int round = 0; round < 200; ++round) {
    // The test keeps no reference, so a reporter lives on during a call only if the front's side
    // holds one.
    Metrics::setReporter(std::make_shared<RecordingReporter>());
    Metrics::shutdown();
  }
  running = false;
  // The threads use the flag by reference, so they must end before it goes out of scope;
  // destroying an unjoined thread would also end the process.
  for (auto& thread : reporters) thread.join();
}

}  // namespace
}  // namespace plenkor
