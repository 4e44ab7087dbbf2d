/*
 * Turns a finished transfer into a flex event, with the speed derived from the response's own
 * duration and byte count.
 */
#include "metrics/CDNTransferEvent.h"

#include "core/Log.h"
#include "metrics/CDNEventName.h"
#include "network/NetworkStatus.h"

namespace plenkor {

double computeTransferSpeed(int64_t durationMs, uint64_t bytes) {
  if (durationMs == 0) {
    // A transfer shorter than the clock's resolution, as from a local cache.
    ENGINE_LOG(debug)
        << "CDNTransferEvent attempted to calculate transfer speed for a 0ms transfer.";
    return 0.0;
  }
  // The factor 1000 turns milliseconds into seconds: 500000 bytes in 250 ms give 2000000. Working
  // in double keeps the product from wrapping.
  return static_cast<double>(bytes) * 1000.0 / static_cast<double>(durationMs);
}

CDNTransferEvent::CDNTransferEvent(const URI& uri, const std::string& requestKind,
                                   const Http::Response& response, const std::string& cdnType)
    : FlexEvent(cdnEventName(uri, "Transfer")) {
  setFlexStr1(uri.getScheme());
  // One slot serves two meanings, told apart by the event name: under the Brivo name cdnType is
  // dropped, under the Vexl name requestKind is.
  setFlexStr2(isBrivoCdnScheme(uri.getScheme()) ? requestKind : cdnType);
  setFlexStr3(NetworkStatus::getNetworkSource());
  setFlexNum1(static_cast<double>(response.durationMs));
  setFlexNum2(static_cast<double>(response.bytesReceived));
  setFlexNum3(computeTransferSpeed(response.durationMs, response.bytesReceived));
}

}  // namespace plenkor
