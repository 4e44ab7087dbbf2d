// What plenkor-play knows about the playback: the queue it asked for and
// what the listeners have told it since. Written from the engine's threads,
// read by the host's loop.
#pragma once

#include <plenkor/SequenceEntry.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace play {

// Two tracks can be "current" at once: the engine moves to the next track
// (skippedToNextTrack) while the end of the previous one is still being
// heard, and its progress reports name the track being heard. The state
// follows both; what the user sees and acts on is the track being heard.
class PlaybackState {
 public:
  struct Snapshot {
    int32_t heardId = 0;     // the track being heard; 0 before the first or after the last
    int64_t positionMs = 0;  // its last reported position
    int64_t durationMs = 0;  // its duration, 0 while unknown
    bool ended = false;      // the last queued track has finished
    int failures = 0;        // tracks that failed
    // A track that failed and that playback has not yet moved past; 0 for
    // none. The engine keeps a failed track current: the host skips it.
    int32_t failedTrack = 0;
  };

  // Play was asked for: its queue comes with setQueue. The engine may report
  // a track (startedPlayback) before play has answered with the queue's ids.
  void expectQueue();

  // The entries play answered with, and a name for each one (same order);
  // empty when play was refused.
  void setQueue(const std::vector<SequenceEntry>& entries, const std::vector<std::string>& names);

  // "track 2/3 name" for a queued id, "track <id>" for another one. While a
  // queue is expected, an id not yet known waits for it (a few seconds at
  // most), so that the first events name their tracks.
  std::string describe(int32_t sequenceId) const;
  // The track being heard, and the queue entry after it; id 0 for none.
  SequenceEntry heardEntry() const;
  SequenceEntry entryAfterHeard() const;
  SequenceEntry entryAfter(int32_t sequenceId) const;

  // Rendering began with this track (startedPlayback).
  void playbackStarted(int32_t sequenceId);
  // The engine's current track changed (skippedToNextTrack).
  void engineTrackChanged(int32_t sequenceId);
  // The engine's current track changed to none (finishedPlayback).
  void trackFinished(int32_t sequenceId);
  // A track failed (trackInitFailed, trackPlaybackFailed); 0 for no track.
  void trackFailed(int32_t sequenceId);
  // The host has moved past the failed track.
  void failedTrackSkipped();
  void progressed(int32_t sequenceId, int64_t positionMs);
  // The host moved to this track while paused: it is the one to be heard,
  // from its start.
  void skippedTo(int32_t sequenceId);
  // The duration the player gives, which is that of the engine's current track.
  void setEngineTrackDuration(int64_t durationMs);

  Snapshot snapshot() const;
  // Waits until something changed since the last wait returned, or the time
  // is up. A progress report counts as a change only while the heard track's
  // duration is unknown. A change made while the waiter was busy is not
  // lost: the next wait returns at once.
  void waitForChange(std::chrono::milliseconds timeout);
  // The same with no time limit, for a waiter that has nothing to redraw.
  void waitForChange();
  // Wakes the waiter: the run was interrupted (a signal handler cannot
  // notify a condition variable itself).
  void interrupted();

 private:
  int indexOfLocked(int32_t sequenceId) const;
  SequenceEntry entryAfterLocked(int32_t sequenceId) const;
  void changedLocked();

  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  bool mQueueExpected = false;
  uint64_t mVersion = 0;
  // The version the last wait returned on.
  uint64_t mWaitedVersion = 0;
  std::vector<SequenceEntry> mEntries;
  std::vector<std::string> mNames;
  // An id that finished before the queue was known is checked when it is.
  std::vector<int32_t> mFinished;
  std::map<int32_t, int64_t> mDurations;
  int32_t mEngineTrackId = 0;
  Snapshot mState;
};

}  // namespace play
}  // namespace plenkor
