/*
 * Words each metrics call as one event line through the shared print helper, which quiet mode
 * silences. Only the call's name and sequence id are shown, plus the waiting time for a
 * rebuffering; the attributes are ignored.
 */
#include "ConsoleMetricsListener.h"

#include <utility>

namespace plenkor {
namespace play {

ConsoleMetricsListener::ConsoleMetricsListener(std::shared_ptr<Console> console)
    : mConsole(std::move(console)) {}

// The extra text goes inside the parentheses right after the id, so a caller must bring its own
// separator.
void ConsoleMetricsListener::print(const char* call, int32_t sequenceId, const std::string& more) {
  mConsole->printEvent(std::string("metrics: ") + call + "(" + std::to_string(sequenceId) + more +
                       ")");
}

void ConsoleMetricsListener::streamingInitiated(int32_t sequenceId, const MTSAttributes&) {
  print("streamingInitiated", sequenceId);
}

void ConsoleMetricsListener::trackStreamed(int32_t sequenceId, const MTSAttributes&) {
  print("trackStreamed", sequenceId);
}

void ConsoleMetricsListener::localPlaybackFinished(int32_t sequenceId, const MTSAttributes&) {
  print("localPlaybackFinished", sequenceId);
}

void ConsoleMetricsListener::trackPlayedLocally(int32_t sequenceId, const MTSAttributes&) {
  print("trackPlayedLocally", sequenceId);
}

void ConsoleMetricsListener::streamingInitFailed(int32_t sequenceId, const MTSAttributes&) {
  print("streamingInitFailed", sequenceId);
}

void ConsoleMetricsListener::playbackTerminated(int32_t sequenceId, const MTSAttributes&) {
  print("playbackTerminated", sequenceId);
}

void ConsoleMetricsListener::streamingRequiredRebuffering(int32_t sequenceId,
                                                          float rebufferingSeconds,
                                                          const MTSAttributes&) {
  // For track 7 and 1.5 seconds this gives "metrics: streamingRequiredRebuffering(7, 1.500000 s)",
  // as to_string writes six decimals.
  print("streamingRequiredRebuffering", sequenceId,
        ", " + std::to_string(rebufferingSeconds) + " s");
}

}  // namespace play
}  // namespace plenkor
