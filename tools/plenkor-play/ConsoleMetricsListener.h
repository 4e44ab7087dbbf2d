// Prints each playback-metrics call as "metrics: <call>(<sequence id>)".
#pragma once

#include "Console.h"

#include <plenkor/MetricsListener.h>

#include <memory>
#include <string>

namespace plenkor {
namespace play {

// Holds no playback state of its own: each override is worded and printed at once, so the order of
// the lines is the order in which the calls reach the console.
class ConsoleMetricsListener : public MetricsListener {
 public:
  explicit ConsoleMetricsListener(std::shared_ptr<Console> console);

  void streamingInitiated(int32_t sequenceId, const MTSAttributes& attributes) override;
  void trackStreamed(int32_t sequenceId, const MTSAttributes& attributes) override;
  void localPlaybackFinished(int32_t sequenceId, const MTSAttributes& attributes) override;
  void trackPlayedLocally(int32_t sequenceId, const MTSAttributes& attributes) override;
  void streamingInitFailed(int32_t sequenceId, const MTSAttributes& attributes) override;
  void playbackTerminated(int32_t sequenceId, const MTSAttributes& attributes) override;
  void streamingRequiredRebuffering(int32_t sequenceId, float rebufferingSeconds,
                                    const MTSAttributes& attributes) override;

 private:
  // Shared by the overrides; by default nothing follows the sequence id.
  void print(const char* call, int32_t sequenceId, const std::string& more = std::string());

  // Shared ownership keeps the console alive for as long as this listener may still be called.
  std::shared_ptr<Console> mConsole;
};

}  // namespace play
}  // namespace plenkor
