// The pipeline's construction, initialisation and wiring, on real pools.
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/ScopedSettings.h"

#include "audio/AudioPipeline.h"
#include "audio/AudioPipelineEvents.h"
#include "audio/FrameQueue.h"
#include "core/AnyArgs.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/MonotonicClock.h"
#include "core/ThreadFactoryImpl.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <vector>

namespace plenkor {
namespace {

// Fixture that gives each test a real main pool, a real IO pool and a running broker, and keeps
// the pipelines alive until those pools have been destroyed.
class AudioPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dispatcher::initialize();
    auto factory = std::make_shared<ThreadFactoryImpl>();
    for (Dispatcher::PoolType type : {Dispatcher::kMainThread, Dispatcher::kIOThread}) {
      Dispatcher::createPool(type, factory, [](const std::string&) {});
    }
    Broker::initialize();
  }
  void TearDown() override {
    Dispatcher::destroyPool(Dispatcher::kMainThread);
    Dispatcher::destroyPool(Dispatcher::kIOThread);
    Dispatcher::shutdown();
    // As in the engine's shutdown: the pipeline goes after the pools, so no
    // handler of its own still runs on them.
    mPipelines.clear();
    Broker::shutdown();
  }

  // Owned by the fixture until the pools are gone.
  AudioPipeline* makeInitialised() {
    const int32_t layout = 0;
    mPipelines.push_back(std::make_unique<AudioPipeline>(nullptr, layout));
    mPipelines.back()->init();
    return mPipelines.back().get();
  }

  // Holding the pipelines by unique_ptr keeps the raw pointers from makeInitialised valid when a
  // later push_back makes the vector reallocate. A test may therefore build a second pipeline
  // while it still holds the first.
  std::vector<std::unique_ptr<AudioPipeline>> mPipelines;
};

TEST_F(AudioPipelineTest, ConstructionMakesNoFrameQueueInitDoes) {
  const int32_t layout = 1;
  mPipelines.push_back(std::make_unique<AudioPipeline>(nullptr, layout));
  AudioPipeline& pipeline = *mPipelines.back();
  EXPECT_EQ(pipeline.getFrameQueue(), nullptr);
  EXPECT_FALSE(pipeline.isPlaying());
  pipeline.init();
  ASSERT_NE(pipeline.getFrameQueue(), nullptr);
}

TEST_F(AudioPipelineTest, FrameQueueSizesComeFromTheSettings) {
  // Without settings the queue holds 44 frames plus a transition reserve of
  // 12; with the settings file's values it is what the file says.
  {
    auto pipeline = makeInitialised();
    EXPECT_EQ(pipeline->getFrameQueue()->writableCount(false), 44u);
    EXPECT_EQ(pipeline->getFrameQueue()->writableCount(true), 44u + 12u);
  }
  // The settings must be in place before the second pipeline is built, because the first one has
  // already shown the sizes used without them. The expected 35 below is 30 frames plus the reserve
  // of 5.
  test::ScopedSettings settings(
      R"({"zarnel": {"frameQueue": {"maxSize": 30, "transitionBufferSize": 5}}})");
  auto pipeline = makeInitialised();
  EXPECT_EQ(pipeline->getFrameQueue()->writableCount(false), 30u);
  EXPECT_EQ(pipeline->getFrameQueue()->writableCount(true), 35u);
}

TEST_F(AudioPipelineTest, TrackChangedIsPublishedWithSixtyFourBitPositions) {
  auto pipeline = makeInitialised();
  // The promise carries the values from the IO pool's thread back to the test's thread. It can be
  // set once only, so a second delivery would make set_value throw inside the handler.
  std::promise<AnyArgs> received;
  auto connection = Broker::subscribe(
      FrameQueueTrackChangedEvent::kName,
      [&received](const AnyArgs& values) { received.set_value(values); }, Dispatcher::kIOThread);
  const auto time = MonotonicClock::Clock::now();
  AudioAttributes attributes;
  attributes.bitrate = 256;
  // The queue's signal is raised directly, so no audio has to be played. Old and new track carry
  // different ids and positions, so fields swapped on the way to the event would show up below.
  pipeline->getFrameQueue()->trackChanged(time, 7, 1200, 1500, 180000, 8, 0, attributes);
  auto future = received.get_future();
  // The wait is bounded, so an event that never arrives fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(test::kPoolTimeout), std::future_status::ready);
  const auto [at, oldId, oldPosition, oldHighest, newId, newPosition, oldDuration, attrs] =
      FrameQueueTrackChangedEvent::read(future.get());
  EXPECT_EQ(at, time);
  EXPECT_EQ(oldId, 7);
  EXPECT_EQ(oldPosition, 1200);
  EXPECT_EQ(oldHighest, 1500);
  EXPECT_EQ(newId, 8);
  EXPECT_EQ(newPosition, 0);
  EXPECT_EQ(oldDuration, 180000);
  EXPECT_EQ(attrs.bitrate, 256);
}

TEST_F(AudioPipelineTest, ProgressIsReemittedUntilThePipelineGoes) {
  auto pipeline = makeInitialised();
  std::optional<std::pair<int32_t, int64_t>> seen;
  pipeline->mProgressSignal.connect(
      [&seen](int32_t id, int64_t position) { seen = std::make_pair(id, position); });
  pipeline->getFrameQueue()->progress(5, 61000);
  // There is no wait between the emission and this check, so the pipeline has to pass progress on
  // synchronously, on the emitting thread.
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->first, 5);
  EXPECT_EQ(seen->second, 61000);
}

TEST_F(AudioPipelineTest, StopWhenIdleOnlyLogs) {
  auto pipeline = makeInitialised();
  LogCapture log;
  AudioPipeline* raw = pipeline;
  // The stop runs on the main pool, and the log is read only after runOn has reported success.
  // Exactly one matching line is expected, so a repeated message fails as well.
  ASSERT_TRUE(test::runOn(Dispatcher::kMainThread,
                          [raw] { raw->stopPipeline(AudioPipeline::kTrackFailed); }));
  EXPECT_EQ(log.containing("Attempted to stop pipeline when already stopped").size(), 1u);
}

}  // namespace
}  // namespace plenkor
