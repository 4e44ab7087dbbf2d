#include "streaming/BitrateSelector.h"

#include "StreamingEventFixture.h"
#include "audio/AudioPipelineEvents.h"
#include "metrics/FragmentLoaderCompleteEvent.h"
#include "streaming/FixedBitrateSelector.h"
#include "streaming/OccupancyBasedSelector.h"
#include "streaming/StartHighSelector.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace plenkor {
namespace {

BitrateSelector::Variants variantsWithKbps(const std::vector<uint32_t>& kbps) {
  BitrateSelector::Variants variants;
  for (uint32_t each : kbps) variants.emplace_back(each * 1000, 44100, "mp4a.40.2", 0);
  return variants;
}

using LevelMap = std::map<int64_t, uint32_t>;

TEST(OccupancyBasedSelectorTest, LevelsSitBetweenReservoirAndCushionByBitrate) {
  OccupancyBasedSelector selector(variantsWithKbps({64, 128, 256, 320}));
  EXPECT_EQ(selector.getLevelMap(), (LevelMap{{60000, 0}, {66000, 1}, {78000, 2}, {84000, 3}}));
  const struct {
    int64_t bufferedMs;
    uint32_t index;
  } cases[] = {{-5, 0},    {0, 0},     {59000, 0}, {60000, 0}, {65999, 0}, {70000, 1},
               {77999, 1}, {78000, 2}, {83999, 2}, {84000, 3}, {90000, 3}};
  for (const auto& each : cases) {
    EXPECT_EQ(selector.select(each.bufferedMs), each.index) << each.bufferedMs << " ms";
  }
}

TEST(OccupancyBasedSelectorTest, AVariantAtAnOccupiedLevelIsNeverChosen) {
  OccupancyBasedSelector selector(variantsWithKbps({64, 64, 320}));
  EXPECT_EQ(selector.getLevelMap(), (LevelMap{{60000, 0}, {84000, 2}}));
  for (int64_t buffered = 0; buffered <= 100000; buffered += 500) {
    EXPECT_NE(selector.select(buffered), 1u) << buffered << " ms";
  }
}

TEST(OccupancyBasedSelectorTest, CapsRebuildTheLevelsAndStayWithinTheVariants) {
  OccupancyBasedSelector selector(variantsWithKbps({64, 128, 256, 320}));
  EXPECT_EQ(selector.setMaxIndex(2), 2u);
  EXPECT_EQ(selector.getLevelMap(), (LevelMap{{60000, 0}, {68000, 1}, {84000, 2}}));
  EXPECT_EQ(selector.select(90000), 2u);
  // A cap beyond the last variant caps at the last one: the map is the uncapped one.
  EXPECT_EQ(selector.setMaxIndex(7), 3u);
  EXPECT_EQ(selector.getLevelMap(), (LevelMap{{60000, 0}, {66000, 1}, {78000, 2}, {84000, 3}}));
  EXPECT_EQ(selector.select(90000), 3u);
  EXPECT_EQ(selector.setMaxIndex(0), 0u);
  EXPECT_EQ(selector.getLevelMap(), (LevelMap{{60000, 0}, {84000, 0}}));
  EXPECT_EQ(selector.select(90000), 0u);
}

TEST(OccupancyBasedSelectorTest, FewVariantsOrEqualBitratesAnswerTheLowest) {
  for (const auto& kbps : {std::vector<uint32_t>{}, {64}, {64, 320}}) {
    OccupancyBasedSelector selector(variantsWithKbps(kbps));
    EXPECT_TRUE(selector.getLevelMap().empty());
    EXPECT_EQ(selector.select(100000), 0u);
    selector.setMaxIndex(5);
    EXPECT_EQ(selector.select(100000), 0u);
  }
  // Equal lowest and highest bitrates leave no room between the levels.
  OccupancyBasedSelector equal(variantsWithKbps({96, 96, 96, 96}));
  EXPECT_EQ(equal.getLevelMap(), (LevelMap{{60000, 0}, {84000, 3}}));
  EXPECT_EQ(equal.select(70000), 0u);
}

TEST(FixedBitrateSelectorTest, AnswersTheCapWithinTheVariants) {
  FixedBitrateSelector selector(variantsWithKbps({64, 128, 256, 320, 512}));
  EXPECT_EQ(selector.select(0), 0u);
  EXPECT_EQ(selector.setMaxIndex(3), 4u);
  EXPECT_EQ(selector.select(0), 3u);
  EXPECT_EQ(selector.select(500000), 3u);
  selector.setMaxIndex(9);
  EXPECT_EQ(selector.select(0), 4u);
}

class StartHighSelectorTest : public test::StreamingEventFixture {
 protected:
  void SetUp() override {
    StreamingEventFixture::SetUp();
    Log::instance().setLogLevel(PlayerLogLevel::Debug);
  }
  void TearDown() override {
    StartHighSelectorState::destroyInstance();
    StreamingEventFixture::TearDown();
    EXPECT_TRUE(mThreadChecks.containing("Thread check failed").empty());
  }

  static void publishCompletions(int count) {
    for (int i = 0; i < count; ++i) {
      FragmentLoaderCompleteEvent::publish(std::chrono::steady_clock::now(), 100, 4096);
    }
  }
  static void publishStall(bool begins) {
    AudioPipelineStallBeginEvent::publish(1, 0, MonotonicClock::Clock::now(), begins);
  }

  // The selector's answer once every event published so far has been handled.
  uint32_t selectAfterEvents(StartHighSelector& selector, int64_t bufferedMs) {
    EXPECT_TRUE(test::drain(Dispatcher::kMainThread));
    uint32_t index = 0;
    runOnMain([&] { index = selector.select(bufferedMs); });
    return index;
  }

  StartHighSelectorState::State stateAfterEvents() {
    EXPECT_TRUE(test::drain(Dispatcher::kMainThread));
    StartHighSelectorState::State state = StartHighSelectorState::kStarting;
    runOnMain([&] { state = StartHighSelectorState::getInstance(144000)->getState(); });
    return state;
  }

  LogLevelGuard mLogLevel;
  LogCapture mThreadChecks;
};

TEST_F(StartHighSelectorTest, StartsAtTheTopAndAdaptsAfterTheStartingSegments) {
  StartHighSelector selector(variantsWithKbps({64, 128, 256, 320}));
  EXPECT_EQ(selectAfterEvents(selector, 0), 3u);
  runOnMain([] {
    auto state = StartHighSelectorState::getInstance(0);
    EXPECT_EQ(state->getStartingSegmentLimit(), 23u);
    EXPECT_EQ(state->getStallBlackoutLimit(), 60u);
  });
  AudioPipelinePlayEvent::publish(MonotonicClock::Clock::now(), 1);
  publishCompletions(23);
  EXPECT_EQ(selectAfterEvents(selector, 0), 3u);
  EXPECT_EQ(stateAfterEvents(), StartHighSelectorState::kStarting);
  publishCompletions(1);
  EXPECT_EQ(stateAfterEvents(), StartHighSelectorState::kAdaptive);
  // Now the occupancy levels answer.
  EXPECT_EQ(selectAfterEvents(selector, 0), 0u);
  EXPECT_EQ(selectAfterEvents(selector, 70000), 1u);
  // A skip starts again at the top.
  AudioPipelineSkipToNextEvent::publish(MonotonicClock::Clock::now(), 2, 0);
  EXPECT_EQ(selectAfterEvents(selector, 0), 3u);
}

TEST_F(StartHighSelectorTest, AStallHoldsTheOccupancyAnswersUntilTheBlackoutHasPassed) {
  LogCapture log;
  StartHighSelector selector(variantsWithKbps({64, 128, 256, 320}));
  EXPECT_EQ(selectAfterEvents(selector, 0), 3u);
  publishStall(false);
  EXPECT_EQ(stateAfterEvents(), StartHighSelectorState::kStarting);
  publishStall(true);
  EXPECT_EQ(stateAfterEvents(), StartHighSelectorState::kStalled);
  EXPECT_EQ(selectAfterEvents(selector, 0), 0u);

  // A seek does not restart a stalled state.
  AudioPipelineSeekEvent::publish(std::shared_ptr<Track>(), 0, MonotonicClock::Clock::now());
  EXPECT_EQ(stateAfterEvents(), StartHighSelectorState::kStalled);
  EXPECT_EQ(log.containing("kStarting state blocked by state kStalled").size(), 1u);

  publishCompletions(60);
  EXPECT_EQ(stateAfterEvents(), StartHighSelectorState::kStalled);
  publishCompletions(1);
  EXPECT_EQ(stateAfterEvents(), StartHighSelectorState::kAdaptive);
  // The state entries, in order: none but these two.
  const auto entries = log.containing("Entering k");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(textOf(entries[0]), "Entering kStalled state");
  EXPECT_EQ(textOf(entries[1]), "Entering kAdaptive state");
}

TEST_F(StartHighSelectorTest, AStallEventWithoutItsFlagReachesThePoolsHandlerAndChangesNothing) {
  EXPECT_EQ(stateAfterEvents(), StartHighSelectorState::kStarting);
  AnyArgs shortList;
  shortList.add(int32_t{1});
  Broker::publish(EventNames::kAudioPipelineStallBegin, shortList);
  EXPECT_EQ(stateAfterEvents(), StartHighSelectorState::kStarting);
  EXPECT_EQ(errors().size(), 1u);
}

TEST_F(StartHighSelectorTest, CapsLimitTheTopIndexAndAFreshStateStartsAgain) {
  StartHighSelector selector(variantsWithKbps({64, 128, 256, 320}));
  selector.setMaxIndex(1);
  EXPECT_EQ(selectAfterEvents(selector, 0), 1u);
  selector.setMaxIndex(12);
  EXPECT_EQ(selectAfterEvents(selector, 0), 3u);
  StartHighSelector few(variantsWithKbps({64, 128}));
  EXPECT_EQ(selectAfterEvents(few, 0), 1u);

  publishCompletions(24);
  EXPECT_EQ(stateAfterEvents(), StartHighSelectorState::kAdaptive);
  StartHighSelectorState::destroyInstance();
  EXPECT_EQ(stateAfterEvents(), StartHighSelectorState::kStarting);
  EXPECT_EQ(selectAfterEvents(selector, 0), 3u);
}

}  // namespace
}  // namespace plenkor
