/*
 * Words the two concurrency calls as console lines, joining the device names of the reported
 * streams into one list.
 */
#include "ConsoleConcurrencyListener.h"

#include <string>
#include <utility>

namespace plenkor {
namespace play {

ConsoleConcurrencyListener::ConsoleConcurrencyListener(std::shared_ptr<Console> console)
    : mConsole(std::move(console)) {}

void ConsoleConcurrencyListener::inactivityThresholdReceived(int64_t inactivityThreshold) {
  mConsole->printEvent("concurrency: inactivityThresholdReceived(" +
                       std::to_string(inactivityThreshold) + ")");
}

void ConsoleConcurrencyListener::maximumConcurrencyReached(
    int32_t sequenceId, const std::vector<StreamingStatusResponse>& streams) {
  std::string devices;
  for (const StreamingStatusResponse& stream : streams) {
    // The separator is left out while the list is empty, so two streams read "A, B".
    devices += (devices.empty() ? "" : ", ") + stream.deviceName;
  }
  // Unlike printEvent above, printLine also prints in quiet mode.
  mConsole->printLine("concurrency: maximumConcurrencyReached(" + std::to_string(sequenceId) +
                      ", [" + devices + "])");
}

}  // namespace play
}  // namespace plenkor
