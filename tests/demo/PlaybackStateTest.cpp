// plenkor-play's record of the queue: the engine starts playing as soon as
// play is posted, so its first events can come before play has answered
// with the queue's ids.
#include "PlaybackState.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace play
}  // namespace plenkor
