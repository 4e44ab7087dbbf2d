// One stream that occupies a slot of the customer's streaming allowance.
#pragma once

#include <cstdint>
#include <string>

namespace plenkor {

// As the locator service reported it in a streaming-status answer.
struct StreamingStatusResponse {
  std::string deviceId;
  std::string deviceName;
  std::string streamingStatus;
  int64_t elapsedTime = 0;
};

}  // namespace plenkor
