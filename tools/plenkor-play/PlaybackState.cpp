/*
 * Merges events from the engine's threads into one state under mMutex, which the host's loop reads
 * as a snapshot. Event methods change the state and then call changedLocked, which raises mVersion
 * and wakes the waiters; waitForChange compares that number with the one it last returned on. Two
 * ids are followed apart: mEngineTrackId receives the durations, while mState.heardId selects what
 * is shown. expectQueue has to come before setQueue, since describe waits only between the two.
 */
#include "PlaybackState.h"

#include <algorithm>

namespace plenkor {
namespace play {

namespace {

// Long enough for play to answer on a loaded machine; a bound, so that a
// lost answer cannot hold an event back for ever.
constexpr std::chrono::seconds kQueueWait{5};

}  // namespace

void PlaybackState::expectQueue() {
  std::lock_guard<std::mutex> lock(mMutex);
  mQueueExpected = true;
}

void PlaybackState::setQueue(const std::vector<SequenceEntry>& entries,
                             const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mMutex);
  mQueueExpected = false;
  mEntries = entries;
  mNames = names;
  // Pads missing names with empty ones, because describe indexes mNames by an entry's position.
  mNames.resize(mEntries.size());
  // trackFinished could not recognise the last track while mEntries was still empty, so its test
  // is made up for here.
  if (!mEntries.empty() && std::find(mFinished.begin(), mFinished.end(),
                                     mEntries.back().sequenceId) != mFinished.end()) {
    mState.ended = true;
  }
  changedLocked();
}

std::string PlaybackState::describe(int32_t sequenceId) const {
  std::unique_lock<std::mutex> lock(mMutex);
  if (mQueueExpected && indexOfLocked(sequenceId) < 0) {
    // Waiting releases the mutex, which lets setQueue in. On a timeout the id is looked up once
    // more and described by its number. With queued ids 7, 8 and 9, id 8 has index 1 and gives
    // "track 2/3".
    mChanged.wait_for(lock, kQueueWait, [this] { return !mQueueExpected; });
  }
  const int index = indexOfLocked(sequenceId);
  if (index < 0) return "track " + std::to_string(sequenceId);
  std::string text = "track " + std::to_string(index + 1) + "/" + std::to_string(mEntries.size());
  const std::string& name = mNames[static_cast<size_t>(index)];
  return name.empty() ? text : text + " " + name;
}

SequenceEntry PlaybackState::heardEntry() const {
  std::lock_guard<std::mutex> lock(mMutex);
  const int index = indexOfLocked(mState.heardId);
  return index < 0 ? SequenceEntry(0, "") : mEntries[static_cast<size_t>(index)];
}

SequenceEntry PlaybackState::entryAfterHeard() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return entryAfterLocked(mState.heardId);
}

SequenceEntry PlaybackState::entryAfter(int32_t sequenceId) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return entryAfterLocked(sequenceId);
}

void PlaybackState::playbackStarted(int32_t sequenceId) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEngineTrackId = sequenceId;
  // Progress may have named this track already; its position is then kept.
  if (mState.heardId != sequenceId) {
    mState.heardId = sequenceId;
    mState.positionMs = 0;
  }
  changedLocked();
}

void PlaybackState::engineTrackChanged(int32_t sequenceId) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEngineTrackId = sequenceId;
  // While an earlier track is still heard, heardId stays on it until a progress report names the
  // new one.
  if (mState.heardId == 0) mState.heardId = sequenceId;
  changedLocked();
}

void PlaybackState::trackFinished(int32_t sequenceId) {
  std::lock_guard<std::mutex> lock(mMutex);
  // The engine may be on another track by now: if 7 finishes when mEngineTrackId is 8, the 8
  // stays.
  if (mEngineTrackId == sequenceId) mEngineTrackId = 0;
  if (mState.heardId == sequenceId) mState.heardId = 0;
  mFinished.push_back(sequenceId);
  if (!mEntries.empty() && mEntries.back().sequenceId == sequenceId) mState.ended = true;
  changedLocked();
}

void PlaybackState::trackFailed(int32_t sequenceId) {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mState.failures;
  // A failure of no track in particular (the play request itself) leaves
  // nothing to go on with.
  if (sequenceId == 0) mState.ended = true;
  mState.failedTrack = sequenceId;
  changedLocked();
}

void PlaybackState::failedTrackSkipped() {
  std::lock_guard<std::mutex> lock(mMutex);
  mState.failedTrack = 0;
  changedLocked();
}

void PlaybackState::progressed(int32_t sequenceId, int64_t positionMs) {
  std::lock_guard<std::mutex> lock(mMutex);
  // A report with id 0 moves the position but keeps the heard track.
  if (sequenceId != 0) mState.heardId = sequenceId;
  mState.positionMs = positionMs;
  // The loop learns the heard track's duration when it wakes; once it has,
  // nothing it decides on changes with a progress report, and its status
  // line is redrawn on its own tick. Waking it for every report would cost
  // thread switches per report, many a second in a fast render.
  if (mDurations.find(mState.heardId) == mDurations.end()) changedLocked();
}

void PlaybackState::skippedTo(int32_t sequenceId) {
  std::lock_guard<std::mutex> lock(mMutex);
  mState.heardId = sequenceId;
  mState.positionMs = 0;
  changedLocked();
}

void PlaybackState::setEngineTrackDuration(int64_t durationMs) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mEngineTrackId != 0 && durationMs > 0) mDurations[mEngineTrackId] = durationMs;
}

PlaybackState::Snapshot PlaybackState::snapshot() const {
  std::lock_guard<std::mutex> lock(mMutex);
  Snapshot state = mState;
  // Looked up by the heard id, so a duration stored for the engine's next track does not show up
  // early.
  const auto duration = mDurations.find(state.heardId);
  state.durationMs = duration == mDurations.end() ? 0 : duration->second;
  return state;
}

void PlaybackState::waitForChange(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mMutex);
  // The test runs before sleeping, so an earlier change returns at once. mWaitedVersion is shared:
  // a second waiting thread could miss changes the first one has taken.
  mChanged.wait_for(lock, timeout, [this] { return mVersion != mWaitedVersion; });
  mWaitedVersion = mVersion;
}

void PlaybackState::waitForChange() {
  std::unique_lock<std::mutex> lock(mMutex);
  mChanged.wait(lock, [this] { return mVersion != mWaitedVersion; });
  mWaitedVersion = mVersion;
}

void PlaybackState::interrupted() {
  std::lock_guard<std::mutex> lock(mMutex);
  // Raising the version matters: after a bare notification the waiter would find nothing new and
  // sleep on.
  changedLocked();
}

SequenceEntry PlaybackState::entryAfterLocked(int32_t sequenceId) const {
  const int index = indexOfLocked(sequenceId);
  if (index < 0 || static_cast<size_t>(index) + 1 >= mEntries.size()) return SequenceEntry(0, "");
  return mEntries[static_cast<size_t>(index) + 1];
}

int PlaybackState::indexOfLocked(int32_t sequenceId) const {
  if (sequenceId == 0) return -1;
  for (size_t i = 0; i < mEntries.size(); ++i) {
    if (mEntries[i].sequenceId == sequenceId) return static_cast<int>(i);
  }
  return -1;
}

// The caller holds mMutex. All waiters are notified because describe and waitForChange sleep on
// the same condition variable for different conditions.
void PlaybackState::changedLocked() {
  ++mVersion;
  mChanged.notify_all();
}

}  // namespace play
}  // namespace plenkor
