// The completion record of a request and the byte ranges of its body.
#pragma once

#include "core/Error.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace plenkor {
namespace Http {

struct Response {
  Error error = Error(Error::kNoError);
  // The last status received; 0 when none arrived.
  uint16_t statusCode = 0;
  // When the record was built.
  std::chrono::steady_clock::time_point finishedAt;
  int64_t durationMs = 0;
  uint64_t bytesReceived = 0;
  // The address the answer came from, after any redirects; empty when no
  // answer arrived.
  std::string finalUrl;
  // How the last attempt's transport failed, as the request's own record
  // names it (its description masked); empty when none failed. A caller
  // that tells a request's failure itself names the cause with it.
  std::string lastFailure;
};

// Body bytes [begin, end), valid only during the call that receives them.
struct ByteRange {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;

  size_t size() const { return static_cast<size_t>(end - begin); }
  bool empty() const { return begin == end; }
};

}  // namespace Http
}  // namespace plenkor
