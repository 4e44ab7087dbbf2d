// What a task that lets an exception escape does to its pool and the engine.
#include "engine/EngineTestSupport.h"
#include "support/LogCapture.h"

#include "core/Dispatcher.h"
#include "metrics/MetricReporter.h"
#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"
#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"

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

const PoolCase kPoolCases[] = {
    {Dispatcher::kMainThread, "kMainThread", true},
    {Dispatcher::kIOThread, "kIOThread", true},
    {Dispatcher::kApplicationCallbackThread, "kApplicationCallbackThread", true},
    {Dispatcher::kDRMThread, "kDrmCallbackThread", false},
    {Dispatcher::kDownloadThread, "kDownloadThread", true},
};

void postThrow(const PoolCase& c) {
  const bool standard = c.standard;
  Dispatcher::post(c.pool, [standard] {
    if (standard) throw std::runtime_error("task failed");
    throw NotAStandardException();
  });
}

TEST_F(PoolExceptionTest, EachPoolLogsReportsAndRunsOnWithNothingToStopWhenIdle) {
  initPlayer();
  for (const PoolCase& c : kPoolCases) {
    SCOPED_TRACE(c.poolName);
    const size_t eventsBefore = mReporter->events().size();
    LogCapture log;
    postThrow(c);
    // The handler runs before the pool's next task, and what it posts to the
    // main pool is queued there before the drain below.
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

    // No track plays: there is nothing to fail, and no stop for nothing.
    EXPECT_TRUE(log.containing("Attempted to stop pipeline").empty());
    EXPECT_TRUE(mPlaybackListener->failures().empty());
  }
}

// While a track plays, a task of no known owner that lets an exception
// escape, on any pool, fails the track being played once, and the host hears
// it: the play neither pauses without a word nor goes on as if nothing was
// lost. (Work that a track's own build started fails that track itself.)
TEST_F(PoolExceptionTest, WhileATrackPlaysAThrowOnAnyPoolFailsItOnceAndTheHostHearsIt) {
  initPlayer();
  test::MediaFolder media("plenkor-pool-exception");
  // Long enough to be playing still when the throw comes, at real time.
  const std::string tone = media.makeTone("long.flac", 8000, 60);
  ASSERT_FALSE(tone.empty());
  for (const PoolCase& c : kPoolCases) {
    // The download sequence's work is no track's.
    if (c.pool == Dispatcher::kDownloadThread) continue;
    SCOPED_TRACE(c.poolName);
    const TrackListResult result = mPlayer->play({test::fileUri(tone)});
    ASSERT_EQ(result.error.code, EngineError::kNoError);
    ASSERT_EQ(result.entries.size(), 1u);
    const int32_t id = result.entries[0].sequenceId;
    ASSERT_TRUE(
        mPlaybackListener->log.waitForWhileCalled("startedPlayback(" + std::to_string(id) + ")"));
    postThrow(c);
    ASSERT_TRUE(mPlaybackListener->log.waitForWhileCalled("trackPlaybackFailed(" +
                                                          std::to_string(id) + ","));
    for (const Dispatcher::PoolType pool :
         {c.pool, Dispatcher::kMainThread, Dispatcher::kApplicationCallbackThread}) {
      ASSERT_TRUE(test::drain(pool));
    }
    size_t failures = 0;
    for (const test::PlaybackFailure& failure : mPlaybackListener->failures()) {
      failures += failure.sequenceId == id ? 1 : 0;
    }
    EXPECT_EQ(failures, 1u);
    EXPECT_TRUE(
        mPlaybackListener->log.starting("finishedPlayback(" + std::to_string(id) + ")").empty());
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
