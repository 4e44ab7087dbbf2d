#include "streaming/RebufferGoal.h"

#include "support/FunctionClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace plenkor {
namespace {

class RebufferGoalTest : public ::testing::Test {
 protected:
  RebufferGoalTest() { mGoal.setClock(mClock); }

  // Buffers a fragment of `durationMs` at `atMs` on the injected clock.
  void arrive(int64_t atMs, int64_t durationMs) {
    *mNowMs = atMs;
    mGoal.noteArrived(durationMs);
  }

  std::shared_ptr<int64_t> mNowMs = std::make_shared<int64_t>(0);
  test::FunctionClock mClock{[now = mNowMs] { return *now; }};
  RebufferGoal mGoal;
};

// Without a rebuffer nothing is met and arrivals are not counted; a rebuffer
// is met at its goal, or at the load target when that is less.
TEST_F(RebufferGoalTest, TheGoalIsMetAtItsTargetOrAtTheLoadTarget) {
  EXPECT_FALSE(mGoal.target());
  EXPECT_FALSE(mGoal.isReached(1000000, 1000000));
  arrive(0, 5000);
  arrive(1000, 5000);
  EXPECT_FALSE(mGoal.canResumeEarly(1000000));

  mGoal.begin(120000);
  ASSERT_TRUE(mGoal.target());
  EXPECT_EQ(*mGoal.target(), 120000);
  struct Case {
    int64_t bufferedMs;
    int64_t loadTargetMs;
    bool reached;
  };
  for (const Case& c : {Case{120000, 240000, true}, Case{119999, 240000, false},
                        Case{30000, 30000, true}, Case{29999, 30000, false}}) {
    EXPECT_EQ(mGoal.isReached(c.bufferedMs, c.loadTargetMs), c.reached)
        << c.bufferedMs << " of " << c.loadTargetMs;
  }
  mGoal.end();
  EXPECT_FALSE(mGoal.target());
  EXPECT_FALSE(mGoal.isReached(120000, 240000));
}

// Playback may resume early only from a few seconds buffered, and only while
// the audio arriving after the first fragment keeps a tenth ahead of the
// time it took; a new rebuffer measures afresh.
TEST_F(RebufferGoalTest, ResumingEarlyNeedsArrivalAheadOfPlayback) {
  mGoal.begin(120000);
  // The first arrival only starts the measure.
  arrive(10000, 8000);
  EXPECT_FALSE(mGoal.canResumeEarly(8000));
  // 1100 ms of audio in 1000 ms: just ahead.
  arrive(11000, 1100);
  EXPECT_TRUE(mGoal.canResumeEarly(4000));
  EXPECT_FALSE(mGoal.canResumeEarly(3999));
  // Over 2000 ms only 2100 ms arrived: behind the tenth to spare.
  arrive(12000, 1000);
  EXPECT_FALSE(mGoal.canResumeEarly(10000));

  mGoal.begin(3000);
  arrive(20000, 1000);
  arrive(20500, 1000);
  // A goal under the few seconds is the bar itself.
  EXPECT_TRUE(mGoal.canResumeEarly(3000));
  EXPECT_FALSE(mGoal.canResumeEarly(2999));
}

}  // namespace
}  // namespace plenkor
