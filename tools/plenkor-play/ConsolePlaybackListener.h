// Prints every playback event on one line and keeps the playback state.
// Calls arrive on the engine's callback and main threads, at the same time.
#pragma once

#include "Console.h"
#include "PlaybackState.h"

#include <plenkor/PlaybackListener.h>

#include <memory>
#include <string>

namespace plenkor {
namespace play {

class ConsolePlaybackListener : public PlaybackListener {
 public:
  // `output` names the audio output, for the failures that are its own.
  ConsolePlaybackListener(std::shared_ptr<Console> console, std::shared_ptr<PlaybackState> state,
                          std::string output = std::string());

  void startedPlayback(int32_t sequenceId) override;
  void playbackPaused(bool paused) override;
  void skippedToNextTrack(int32_t newSequenceId, int32_t previousSequenceId) override;
  void finishedPlayback(int32_t sequenceId) override;
  void playbackStalled(bool stalled, int32_t sequenceId) override;
  void trackInitFailed(int32_t sequenceId, const EngineError& error) override;
  void seekFinished(int64_t position) override;
  void seekFailed(const EngineError& error) override;
  void liveStreamUpdated(int64_t liveStartTime) override;
  void trackPlaybackFailed(int32_t sequenceId, const EngineError& error) override;
  void playbackProgressed(int32_t sequenceId, int64_t positionMs) override;
  void prebufferChanged(int32_t sequenceId, int64_t positionMs, int64_t bufferedEndMs) override;
  void mutedChanged(bool muted) override;
  void playbackVolumeChanged(double volume) override;
  void equalizerSettingsChanged(const EqualizerSettings& settings, bool applied) override;
  void bassSettingsChanged(const FrequencySettings& settings, bool applied) override;
  void trebleSettingsChanged(const FrequencySettings& settings, bool applied) override;
  void audioAttributesChanged(const AudioAttributes& attributes) override;

  // The error as one text: its public code, its scope and its description.
  static std::string describe(const EngineError& error);

 private:
  void print(const std::string& line);

  std::shared_ptr<Console> mConsole;
  std::shared_ptr<PlaybackState> mState;
  const std::string mOutput;
};

}  // namespace play
}  // namespace plenkor
