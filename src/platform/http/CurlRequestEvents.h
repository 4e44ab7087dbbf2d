// What an exchange of the HTTP transport reports, on the transport's worker thread.
#pragma once

#include "platform/http/TransportFailure.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace plenkor {

// For one exchange: onResponseStart once (when a response arrived), any number
// of onResponseData, then exactly one of onResponseFinished or onError. The
// receiver may destroy the CurlRequest only from the final call or later, and
// never from onResponseStart or onResponseData: those answer false instead to
// stop the exchange, which then ends with onError of kind kCancelled.
class CurlRequestEvents {
 public:
  virtual ~CurlRequestEvents() = default;

  // The status and the raw header block of the final response: its header
  // lines without the status line, each ended by CR LF, then one more CR LF.
  virtual bool onResponseStart(int status, const std::string& rawHeaders) = 0;
  // The bytes stay valid only during the call.
  virtual bool onResponseData(const uint8_t* data, size_t length) = 0;
  virtual void onResponseFinished() = 0;
  virtual void onError(const TransportFailure& failure) = 0;
};

}  // namespace plenkor
