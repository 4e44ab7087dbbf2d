// Prints the streaming-concurrency calls; local files never cause one, but a
// streamed track's service may.
#pragma once

#include "Console.h"

#include <plenkor/ConcurrencyListener.h>

#include <memory>
#include <vector>

namespace plenkor {
namespace play {

class ConsoleConcurrencyListener : public ConcurrencyListener {
 public:
  explicit ConsoleConcurrencyListener(std::shared_ptr<Console> console);

  void inactivityThresholdReceived(int64_t inactivityThreshold) override;
  void maximumConcurrencyReached(int32_t sequenceId,
                                 const std::vector<StreamingStatusResponse>& streams) override;

 private:
  std::shared_ptr<Console> mConsole;
};

}  // namespace play
}  // namespace plenkor
