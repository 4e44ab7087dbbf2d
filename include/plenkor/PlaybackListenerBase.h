// A playback listener that does nothing with any event: a host derives from
// it and overrides only the calls it wants to hear.
#pragma once

#include <plenkor/PlaybackListener.h>

#include <cstdint>

namespace plenkor {

// Threads, guards and the meaning of each call are PlaybackListener's.
class PlaybackListenerBase : public PlaybackListener {
 public:
  void startedPlayback(int32_t) override {}
  void playbackPaused(bool) override {}
  void skippedToNextTrack(int32_t, int32_t) override {}
  void finishedPlayback(int32_t) override {}
  void playbackStalled(bool, int32_t) override {}
  void trackInitFailed(int32_t, const EngineError&) override {}
  void seekFinished(int64_t) override {}
  void seekFailed(const EngineError&) override {}
  void liveStreamUpdated(int64_t) override {}
  void trackPlaybackFailed(int32_t, const EngineError&) override {}
  void playbackProgressed(int32_t, int64_t) override {}
  void prebufferChanged(int32_t, int64_t, int64_t) override {}
  void mutedChanged(bool) override {}
  void playbackVolumeChanged(double) override {}
  void equalizerSettingsChanged(const EqualizerSettings&, bool) override {}
  void bassSettingsChanged(const FrequencySettings&, bool) override {}
  void trebleSettingsChanged(const FrequencySettings&, bool) override {}
  void audioAttributesChanged(const AudioAttributes&) override {}
};

}  // namespace plenkor
