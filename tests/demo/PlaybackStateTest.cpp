// plenkor-play's record of the queue: the engine starts playing as soon as
// play is posted, so its first events can come before play has answered
// with the queue's ids.
#include "PlaybackState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace play {
namespace {

TEST(PlaybackStateTest, AnEventBeforeTheQueueIsKnownStillNamesItsTrack) {
  // The describing thread and the queue race; over the rounds both orders
  // come up, and each must name the track.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    PlaybackState state;
    state.expectQueue();
    std::atomic<bool> describing{false};
    std::string described;
    std::thread listener([&] {
      describing = true;
      described = state.describe(41);
    });
    while (!describing) std::this_thread::yield();
    state.setQueue({SequenceEntry(41, "file:///a.flac"), SequenceEntry(42, "file:///b.flac")},
                   {"a.flac", "b.flac"});
    listener.join();
    EXPECT_EQ(described, "track 1/2 a.flac");
  }
}

TEST(PlaybackStateTest, AnIdOutsideTheQueueIsDescribedByNumber) {
  PlaybackState state;
  EXPECT_EQ(state.describe(7), "track 7");
  state.expectQueue();
  state.setQueue({}, {});  // play refused: nothing waits
  EXPECT_EQ(state.describe(7), "track 7");
  state.setQueue({SequenceEntry(8, "file:///c.flac")}, {"c.flac"});
  EXPECT_EQ(state.describe(8), "track 1/1 c.flac");
  EXPECT_EQ(state.describe(9), "track 9");
}

// Moving on while paused: nothing of the next track is heard until play
// resumes, yet the status must name it, from its start.
TEST(PlaybackStateTest, ASkipWhilePausedMakesTheNextTrackTheOneToBeHeard) {
  PlaybackState state;
  state.setQueue({SequenceEntry(41, "file:///a.flac"), SequenceEntry(42, "file:///b.flac")},
                 {"a.flac", "b.flac"});
  state.playbackStarted(41);
  state.progressed(41, 5000);
  state.skippedTo(42);
  const PlaybackState::Snapshot snapshot = state.snapshot();
  EXPECT_EQ(snapshot.heardId, 42);
  EXPECT_EQ(snapshot.positionMs, 0);
  EXPECT_EQ(state.heardEntry().sequenceId, 42);
  EXPECT_EQ(state.entryAfterHeard().sequenceId, 0);
}

// Without a status line the program's loop waits with no time limit, so a
// wait may end only on a change: one made while the loop was busy between
// two waits, or an interrupt, must end the next wait, never be slept
// through. The deadline only turns a wait that never ends into a failure;
// another change then lets the waiting thread go.
TEST(PlaybackStateTest, AWaitWithNoTimeLimitEndsOnEveryChangeItHasNotSeen) {
  const struct {
    const char* name;
    bool changeBeforeTheWait;
    void (*change)(PlaybackState&);
  } cases[] = {
      {"a failure while the loop was busy", true,
       [](PlaybackState& state) { state.trackFailed(41); }},
      {"an interrupt while the loop was busy", true,
       [](PlaybackState& state) { state.interrupted(); }},
      {"an interrupt while the loop waits", false,
       [](PlaybackState& state) { state.interrupted(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlaybackState state;
    state.setQueue({SequenceEntry(41, "file:///a.flac")}, {"a.flac"});
    state.waitForChange(std::chrono::milliseconds(0));  // takes in what came so far
    if (c.changeBeforeTheWait) c.change(state);
    std::promise<void> woke;
    std::future<void> woken = woke.get_future();
    std::thread loop([&] {
      state.waitForChange();
      woke.set_value();
    });
    if (!c.changeBeforeTheWait) c.change(state);
    const bool ended = woken.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) state.failedTrackSkipped();
    loop.join();
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace play
}  // namespace plenkor
