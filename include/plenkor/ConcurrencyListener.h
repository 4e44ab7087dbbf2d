// The host's receiver of streaming-concurrency limits.
#pragma once

#include <plenkor/Export.h>
#include <plenkor/StreamingStatusResponse.h>

#include <cstdint>
#include <vector>

namespace plenkor {

// Driven by the locator service's answers to streaming-status updates; a
// request that fails without an answer produces no call. Both calls arrive on
// the engine's application-callback thread and are guarded: an exception the
// host throws is logged and dropped.
class PLENKOR_EXPORT ConcurrencyListener {
 public:
  virtual ~ConcurrencyListener();

  // After every answer, with the threshold as the service gave it.
  virtual void inactivityThresholdReceived(int64_t inactivityThreshold) = 0;
  // The service refused the track's status update because the customer's
  // streams are all in use; streams lists them. Comes before the answer's
  // inactivityThresholdReceived.
  virtual void maximumConcurrencyReached(int32_t sequenceId,
                                         const std::vector<StreamingStatusResponse>& streams) = 0;
};

}  // namespace plenkor
