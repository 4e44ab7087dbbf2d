// The host's receiver of playback events.
#pragma once

#include <plenkor/AudioAttributes.h>
#include <plenkor/EngineError.h>
#include <plenkor/EqualizerSettings.h>
#include <plenkor/Export.h>
#include <plenkor/FrequencySettings.h>

#include <cstdint>

namespace plenkor {

// Implemented by the host and handed to PlayerFactory::create, which keeps a
// share of it for the engine's whole life.
//
// Threads: calls arrive on the engine's application-callback thread ("callback"
// below) or on its main thread ("main"), and for the not-initialised report on
// the host's own calling thread. A host object must accept calls from both
// engine threads at the same time; the engine holds no lock around them. Calls
// on one thread arrive in the order they were produced; calls on different
// threads are not ordered. A call that blocks holds up that thread: on the
// main thread that stops decoding.
//
// Exceptions: an exception thrown from a guarded call is logged and dropped.
// One thrown from an unguarded call (playbackProgressed, mutedChanged, the
// deferred trackInitFailed) ends the engine task that made it: it is logged,
// reported and stops playback.
//
// Sequence ids are the play-queue numbers of the tracks; 0 means no track.
// Positions are milliseconds. Records passed by reference are valid only for
// the duration of the call.
class PLENKOR_EXPORT PlaybackListener {
 public:
  virtual ~PlaybackListener();

  // Rendering passed from no track to a track. Callback thread, guarded.
  virtual void startedPlayback(int32_t sequenceId) = 0;
  // Paused (true) or resumed (false). Callback thread, guarded.
  virtual void playbackPaused(bool paused) = 0;
  // The current track changed from one track to another. Callback thread,
  // guarded.
  virtual void skippedToNextTrack(int32_t newSequenceId, int32_t previousSequenceId) = 0;
  // The current track changed from a track to none; while still playing, it
  // comes right after the next playbackPaused. Callback thread, guarded.
  virtual void finishedPlayback(int32_t sequenceId) = 0;
  // A stall of the current track (or the first queued one) began or ended.
  // Callback thread, guarded.
  virtual void playbackStalled(bool stalled, int32_t sequenceId) = 0;
  // A track failed to initialise. Main thread, guarded; for a deferred play
  // or prebuffer whose customer-data synchronisation failed, callback thread,
  // unguarded, with kEngineNotInitialized.
  virtual void trackInitFailed(int32_t sequenceId, const EngineError& error) = 0;
  // A seek completed at this position. Main thread, guarded.
  virtual void seekFinished(int64_t position) = 0;
  // A seek failed. Main thread, guarded.
  virtual void seekFailed(const EngineError& error) = 0;
  // A live stream's manifest arrived; its live start time. Callback thread,
  // guarded.
  virtual void liveStreamUpdated(int64_t liveStartTime) = 0;
  // A track failed during playback: main thread, guarded. With sequence id 0
  // and kEngineNotInitialized: a Player operation was called before init;
  // made on the calling thread before the operation returns.
  virtual void trackPlaybackFailed(int32_t sequenceId, const EngineError& error) = 0;
  // The rendered track and its position, once per progress interval.
  // Callback thread, unguarded.
  virtual void playbackProgressed(int32_t sequenceId, int64_t positionMs) = 0;
  // The current track's buffer grew or shrank. Main thread, guarded.
  virtual void prebufferChanged(int32_t sequenceId, int64_t positionMs, int64_t bufferedEndMs) = 0;
  // The output volume reached 0.0 (true) or left it (false). Callback thread,
  // unguarded.
  virtual void mutedChanged(bool muted) = 0;
  // The audio driver's volume changed. Main thread, guarded.
  virtual void playbackVolumeChanged(double volume) = 0;
  // Settings now in force, and whether the current track (if any) and the
  // play queue both accepted them. Main thread, guarded.
  virtual void equalizerSettingsChanged(const EqualizerSettings& settings, bool applied) = 0;
  virtual void bassSettingsChanged(const FrequencySettings& settings, bool applied) = 0;
  virtual void trebleSettingsChanged(const FrequencySettings& settings, bool applied) = 0;
  // A new track started rendering, or the current track's audio changed.
  // Callback thread, guarded.
  virtual void audioAttributesChanged(const AudioAttributes& attributes) = 0;
};

}  // namespace plenkor
