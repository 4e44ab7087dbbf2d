/*
 * Receives the engine's playback calls, passes those about track changes, progress and endings to
 * the shared PlaybackState, and prints them on the console. The order of the two steps matters: a
 * start or skip updates the state before the track is described, while a finish or failure is
 * described and printed before the state is told. Failures go through printError and so appear in
 * quiet mode; the other lines go through print, which quiet mode drops.
 */
#include "ConsolePlaybackListener.h"

#include <utility>

namespace plenkor {
namespace play {
namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

// Shared by the bass and treble lines; the text begins with its own parenthesis, so callers append
// it directly to the call's name.
std::string frequency(const FrequencySettings& settings, bool applied) {
  return "(gain " + std::to_string(settings.gain) + ", applied " + flag(applied) + ")";
}

}  // namespace

// The output's name is used only to word a failure of the audio device; it may be empty, and then
// that failure names no output.
ConsolePlaybackListener::ConsolePlaybackListener(std::shared_ptr<Console> console,
                                                 std::shared_ptr<PlaybackState> state,
                                                 std::string output)
    : mConsole(std::move(console)), mState(std::move(state)), mOutput(std::move(output)) {}

// Gives for example "error 5 scope 2: text"; without a description the colon is left out as well.
// The download listener uses the same wording.
std::string ConsolePlaybackListener::describe(const EngineError& error) {
  return "error " + std::to_string(error.code) + " scope " + std::to_string(error.scope) +
         (error.description.empty() ? std::string() : ": " + error.description);
}

void ConsolePlaybackListener::print(const std::string& line) { mConsole->printEvent(line); }

void ConsolePlaybackListener::startedPlayback(int32_t sequenceId) {
  // The state hears of the start first, so the description below is asked for with this track
  // already reported as started.
  mState->playbackStarted(sequenceId);
  print("startedPlayback(" + std::to_string(sequenceId) + ") " + mState->describe(sequenceId));
}

void ConsolePlaybackListener::playbackPaused(bool paused) {
  print("playbackPaused(" + flag(paused) + ")");
}

void ConsolePlaybackListener::skippedToNextTrack(int32_t newSequenceId,
                                                 int32_t previousSequenceId) {
  // The state moves to the new track before that track is described; the previous one appears only
  // by its number.
  mState->engineTrackChanged(newSequenceId);
  print("skippedToNextTrack(" + std::to_string(newSequenceId) + ", " +
        std::to_string(previousSequenceId) + ") " + mState->describe(newSequenceId));
}

void ConsolePlaybackListener::finishedPlayback(int32_t sequenceId) {
  print("finishedPlayback(" + std::to_string(sequenceId) + ") " + mState->describe(sequenceId));
  // Reported last, so the track's line is worded and printed before the state handles its end.
  mState->trackFinished(sequenceId);
}

void ConsolePlaybackListener::playbackStalled(bool stalled, int32_t sequenceId) {
  print("playbackStalled(" + flag(stalled) + ", " + std::to_string(sequenceId) + ")");
}

void ConsolePlaybackListener::trackInitFailed(int32_t sequenceId, const EngineError& error) {
  const std::string line = "trackInitFailed(" + std::to_string(sequenceId) + ") " +
                           mState->describe(sequenceId) + ": " + describe(error);
  // Printed before the state learns of the failure, so the reason is already out when anything
  // reacts to the changed state.
  mConsole->printError(line);
  mState->trackFailed(sequenceId);
}

void ConsolePlaybackListener::seekFinished(int64_t position) {
  print("seekFinished(" + std::to_string(position) + ")");
}

void ConsolePlaybackListener::seekFailed(const EngineError& error) {
  mConsole->printError("seekFailed(" + describe(error) + ")");
}

void ConsolePlaybackListener::liveStreamUpdated(int64_t liveStartTime) {
  print("liveStreamUpdated(" + std::to_string(liveStartTime) + ")");
}

void ConsolePlaybackListener::trackPlaybackFailed(int32_t sequenceId, const EngineError& error) {
  // A failure of the output says which output it was.
  const bool outputFailed = error.code == EngineError::kAudioDeviceUnavailable && !mOutput.empty();
  // The device note comes before the engine's own error text, for example "trackPlaybackFailed(3)
  // ...: the audio output null is not available; error ...". For other errors, or without an
  // output name, the note is empty.
  const std::string line =
      "trackPlaybackFailed(" + std::to_string(sequenceId) + ") " + mState->describe(sequenceId) +
      ": " + (outputFailed ? "the audio output " + mOutput + " is not available; " : "") +
      describe(error);
  mConsole->printError(line);
  mState->trackFailed(sequenceId);
}

void ConsolePlaybackListener::playbackProgressed(int32_t sequenceId, int64_t positionMs) {
  // Recorded before the early return below, because the state needs the position even when no line
  // is printed.
  mState->progressed(sequenceId, positionMs);
  // In a terminal the status line shows the progress; elsewhere each report
  // is a line of its own. Quiet, the line would be dropped: it is not worded
  // at all, as reports come many a second in a fast render.
  if (mConsole->isTerminal() || mConsole->isQuiet()) return;
  // The position comes from this call and only the duration from the snapshot.
  const PlaybackState::Snapshot state = mState->snapshot();
  print("playbackProgressed(" + std::to_string(sequenceId) + ", " + std::to_string(positionMs) +
        ") " + mState->describe(sequenceId) + " " + Console::formatTime(positionMs) + " / " +
        Console::formatTime(state.durationMs));
}

void ConsolePlaybackListener::prebufferChanged(int32_t sequenceId, int64_t positionMs,
                                               int64_t bufferedEndMs) {
  print("prebufferChanged(" + std::to_string(sequenceId) + ", " + std::to_string(positionMs) +
        ", " + std::to_string(bufferedEndMs) + ")");
}

void ConsolePlaybackListener::mutedChanged(bool muted) {
  print("mutedChanged(" + flag(muted) + ")");
}

void ConsolePlaybackListener::playbackVolumeChanged(double volume) {
  // to_string writes six decimals, so a volume of 0.5 is shown as 0.500000.
  print("playbackVolumeChanged(" + std::to_string(volume) + ")");
}

void ConsolePlaybackListener::equalizerSettingsChanged(const EqualizerSettings& settings,
                                                       bool applied) {
  // Only the number of bands is printed, not their values.
  print("equalizerSettingsChanged(" + std::to_string(settings.bands.size()) + " bands, applied " +
        flag(applied) + ")");
}

void ConsolePlaybackListener::bassSettingsChanged(const FrequencySettings& settings, bool applied) {
  print("bassSettingsChanged" + frequency(settings, applied));
}

void ConsolePlaybackListener::trebleSettingsChanged(const FrequencySettings& settings,
                                                    bool applied) {
  print("trebleSettingsChanged" + frequency(settings, applied));
}

void ConsolePlaybackListener::audioAttributesChanged(const AudioAttributes& attributes) {
  // The quality is an enumeration, which to_string does not accept, so its number is printed.
  print("audioAttributesChanged(quality " +
        std::to_string(static_cast<int32_t>(attributes.audioQuality)) + ", " +
        std::to_string(attributes.sampleRate) + " Hz, " + std::to_string(attributes.bitDepth) +
        " bit, " + std::to_string(attributes.bitrate) + " bit/s, device up to " +
        std::to_string(attributes.deviceCapability.maxSampleRate) + " Hz " +
        std::to_string(attributes.deviceCapability.maxBitDepth) + " bit)");
}

}  // namespace play
}  // namespace plenkor
