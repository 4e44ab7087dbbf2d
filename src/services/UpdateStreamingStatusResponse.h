// The locator service's answer to a streaming-status update: the customer's
// inactivity threshold and the streams the customer has open.
#pragma once

#include "core/Error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {
namespace Vexl {

struct UpdateStreamingStatusResponse {
  struct ContentId {
    std::string identifier;
    std::string identifierType;
  };
  struct DeviceToken {
    std::string deviceTypeId;
    std::string deviceId;
  };
  struct StreamingStatusResponse {
    ContentId contentID;
    DeviceToken deviceToken;
    std::string deviceName;
    std::string streamingStatus;
    int64_t elapsedTime = 0;
    int64_t currentTime = 0;
  };

  // The states that read an answer into this record
  // (UpdateStreamingStatusResponseStates.h).
  class UpdateStreamingStatusResponseState;
  class StreamingStatusResponseListState;
  class StreamingStatusResponseState;
  class ContentIdState;
  class DeviceTokenState;

  // 0 when the answer gives none.
  int64_t inactivityThreshold = 0;
  std::vector<StreamingStatusResponse> streamingStatusResponseList;
  // kMaxConcurrencyError when the customer has reached the limit of streams.
  Error error = Error(Error::kNoError);
  std::string requestId;
};

}  // namespace Vexl
}  // namespace plenkor
