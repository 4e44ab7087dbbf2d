// What a task that lets an exception escape does to its pool and the engine.
#include "engine/EngineTestSupport.h"
#include "support/LogCapture.h"

#include "core/Dispatcher.h"
#include "metrics/MetricReporter.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"
#include "support/DispatcherFixture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace plenkor {
namespace {

struct ReportedEvent {
  std::string name;
  MetricsEvent::Attributes attributes;
};

class RecordingReporter : public Metrics::MetricReporter {
 public:
  // Only the exception reports: the engine sends others of its own (start-up,
  // account) whenever they happen to complete.
  void report(const MetricsEvent& event) override {
    if (event.getName() != "PlenkorUnhandledException") return;
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back({event.getName(), event.getAttributes()});
  }
  std::vector<ReportedEvent> events() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<ReportedEvent> mEvents;
};

struct NotAStandardException {};

struct PoolCase {
  Dispatcher::PoolType pool;
  const char* poolName;
  bool standard;  // a std::runtime_error("task failed"), else a foreign type
};

class PoolExceptionTest : public test::EngineFixture {
 protected:
  void initPlayer() {
    // Installed first, so init keeps it instead of making its own.
    Metrics::setReporter(mReporter);
    mPlayer = createPlayer();
    ASSERT_EQ(mPlayer->init(makeConfig(test::minimalSettings()), ClientInfo{}, 0).code,
              EngineError::kNoError);
  }

  std::shared_ptr<RecordingReporter> mReporter = std::make_shared<RecordingReporter>();
};

TEST_F(PoolExceptionTest, EachPoolLogsReportsStopsAndRunsOn) {
  initPlayer();
  const PoolCase cases[] = {
      {Dispatcher::kMainThread, "kMainThread", true},
      {Dispatcher::kIOThread, "kIOThread", true},
      {Dispatcher::kApplicationCallbackThread, "kApplicationCallbackThread", true},
      {Dispatcher::kDRMThread, "kDrmCallbackThread", false},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.poolName);
    const size_t eventsBefore = mReporter->events().size();
    LogCapture log;
    const bool standard = c.standard;
    Dispatcher::post(c.pool, [standard] {
      if (standard) throw std::runtime_error("task failed");
      throw NotAStandardException();
    });
    // The handler runs before the pool's next task, and its stop is queued on
    // the main pool before the drain below.
    bool ranNext = false;
    ASSERT_TRUE(test::runOn(c.pool, [&ranNext] { ranNext = true; }));
    EXPECT_TRUE(ranNext);
    ASSERT_TRUE(test::drain(Dispatcher::kMainThread));

    const std::string text = c.standard ? "task failed" : "Unknown error";
    const auto lines =
        log.containing(std::string("Exception on thread ") + c.poolName + ": " + text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, PlayerLogLevel::Error);

    const auto events = mReporter->events();
    ASSERT_EQ(events.size(), eventsBefore + 1);
    EXPECT_EQ(events.back().name, "PlenkorUnhandledException");
    EXPECT_EQ(events.back().attributes.at("flexStr1"), text);
    EXPECT_EQ(events.back().attributes.at("flexStr2"), c.poolName);

    // The stop reached the (idle) pipeline on the main thread.
    EXPECT_EQ(log.containing("Attempted to stop pipeline when already stopped").size(), 1u);
  }
}

TEST_F(PoolExceptionTest, BeforeInitThereIsNoPipelineToStop) {
  Metrics::setReporter(mReporter);
  mPlayer = createPlayer();
  LogCapture log;
  Dispatcher::post(Dispatcher::kIOThread, [] { throw std::runtime_error("early"); });
  ASSERT_TRUE(test::drain(Dispatcher::kIOThread));
  ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
  EXPECT_EQ(log.containing("Exception on thread kIOThread: early").size(), 1u);
  EXPECT_EQ(mReporter->events().size(), 1u);
  EXPECT_TRUE(log.containing("Attempted to stop pipeline").empty());
}

TEST_F(PoolExceptionTest, DroppingTheEngineStopsItsPools) {
  mPlayer = createPlayer();
  // Dropped without shutdown: the destructor shuts the engine down, so no
  // pool (and no handler of the engine) is left behind.
  mPlayer.reset();
  LogCapture log;
  Dispatcher::post(Dispatcher::kIOThread, [] { throw std::runtime_error("late"); });
  EXPECT_EQ(log.containing("Attempting to post a task to uninitialized Dispatcher").size(), 1u);
  EXPECT_TRUE(log.containing("Exception on thread").empty());
}

}  // namespace
}  // namespace plenkor
