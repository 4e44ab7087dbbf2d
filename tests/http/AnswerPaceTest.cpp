// The pace judgement on its own, on time points of the test's choosing: a
// trickle over one window, an answer back at a real pace after most of a
// window's silence, a silent answer, and a body behind its deadline.
#include "platform/http/AnswerPace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace plenkor {
namespace test {
namespace {

using PaceClock = AnswerPace::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr PaceClock::duration kWindow = seconds(10);

// Bytes arrive every `step` from `from` to `to`, `each` at a time, and the
// pace is asked after each arrival, as the progress reports do.
struct Feed {
  AnswerPace& pace;
  PaceClock::time_point last;
  bool gaveUp = false;

  void arrive(PaceClock::time_point from, PaceClock::time_point to, milliseconds step,
              uint64_t each) {
    for (PaceClock::time_point at = from; at <= to; at += step) {
      pace.noteArrival(at, last);
      last = at;
      pace.count(each);
      gaveUp = gaveUp || pace.onlyTrickled(at, last);
    }
  }
};

TEST(AnswerPaceTest, ATrickleEndsAfterAWindowAndAnAnswerBackFromSilenceAtARealPaceDoesNot) {
  struct Case {
    const char* name;
    // Silence from the window's start before the bytes begin.
    PaceClock::duration silenceFirst;
    uint64_t bytesPerSecond;
    bool trickled;
  };
  const Case cases[] = {
      {"a drip all along", PaceClock::duration::zero(), 20, true},
      {"a real pace all along", PaceClock::duration::zero(), 1000, false},
      // The window ends 0.9 s after the bytes come back, with less than a
      // trickle's worth of it: only the pace since they came back clears it.
      {"a real pace after most of a window's silence", seconds(9), 1000, false},
      {"a drip after most of a window's silence", seconds(9), 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerPace pace;
    pace.setWindow(kWindow);
    pace.setGivesUpOnTrickle(true);
    pace.restart();
    const PaceClock::time_point start{seconds(100)};
    ASSERT_FALSE(pace.onlyTrickled(start, start));  // opens the window
    Feed feed{pace, start};
    feed.arrive(start + c.silenceFirst + milliseconds(100), start + seconds(40), milliseconds(100),
                c.bytesPerSecond / 10);
    EXPECT_EQ(feed.gaveUp, c.trickled);
    EXPECT_EQ(pace.trickled(), c.trickled);
    EXPECT_EQ(pace.hopeless(), c.trickled);
  }
}

// An answer gone silent is the silence limit's, however few bytes it
// brought; without the choice or without a window nothing is judged.
TEST(AnswerPaceTest, ASilentAnswerOrOneNotJudgedIsNeverATrickle) {
  const PaceClock::time_point start{seconds(100)};
  for (const bool givesUp : {true, false}) {
    for (const PaceClock::duration window : {kWindow, PaceClock::duration::zero()}) {
      AnswerPace pace;
      pace.setWindow(window);
      pace.setGivesUpOnTrickle(givesUp);
      pace.restart();
      pace.noteArrival(start, start);
      pace.count(40);
      for (PaceClock::time_point at = start; at <= start + seconds(60); at += milliseconds(100)) {
        ASSERT_FALSE(pace.onlyTrickled(at, start));
      }
      EXPECT_FALSE(pace.hopeless());
    }
  }
}

TEST(AnswerPaceTest, ABodyBehindItsDeadlineIsHopelessOnceAWindowHasShownItsPace) {
  const PaceClock::time_point start{seconds(100)};
  const PaceClock::time_point deadlineAt = start + seconds(60);
  constexpr int64_t kTotal = 100000;
  struct Case {
    const char* name;
    bool givesUp;
    // Bytes in after one window; 50 s remain then for the rest.
    int64_t receivedAfterWindow;
    bool hopeless;
  };
  const Case cases[] = {
      {"100 a second: 5000 more of 99000 by the deadline", true, 1000, true},
      {"2000 a second: all 80000 by the deadline", true, 20000, false},
      {"just short of the pace", true, 16600, true},
      {"not given up without the choice", false, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerPace pace;
    pace.setWindow(kWindow);
    pace.setGivesUpOnHopelessPace(c.givesUp);
    pace.restart();
    ASSERT_FALSE(pace.bodyIsHopeless(start, kTotal, 0, deadlineAt));
    // Not judged before a whole window.
    ASSERT_FALSE(pace.bodyIsHopeless(start + seconds(9), kTotal, 1, deadlineAt));
    EXPECT_EQ(pace.bodyIsHopeless(start + kWindow, kTotal, c.receivedAfterWindow, deadlineAt),
              c.hopeless);
    EXPECT_EQ(pace.hopeless(), c.hopeless);
    EXPECT_FALSE(pace.trickled());
  }
  // A body whole, of unknown length, or past its deadline is not this judgement's.
  AnswerPace pace;
  pace.setWindow(kWindow);
  pace.setGivesUpOnHopelessPace(true);
  EXPECT_FALSE(pace.bodyIsHopeless(start, kTotal, 0, deadlineAt));
  EXPECT_FALSE(pace.bodyIsHopeless(start + kWindow, kTotal, kTotal, deadlineAt));
  EXPECT_FALSE(pace.bodyIsHopeless(start + kWindow, 0, 10, deadlineAt));
  EXPECT_FALSE(pace.bodyIsHopeless(deadlineAt, kTotal, 1, deadlineAt));
  EXPECT_FALSE(pace.hopeless());
}

}  // namespace
}  // namespace test
}  // namespace plenkor
