// The callback interface through which the HTTP client reports a request.
#pragma once

#include "network/HeaderMap.h"
#include "network/Request.h"
#include "network/Response.h"

#include <cstdint>

namespace plenkor {
namespace Http {

// Called on the thread on which the transport reports; the calls of one
// request never overlap.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;

  // The status of an answer, right before its headers.
  virtual void onStatus(const Request& request, uint16_t status);
  virtual void onHeaders(const Request& request, const HeaderMap& headers);
  // Exactly once per request, after all retries.
  virtual void onComplete(const Request& request, const Response& response) = 0;
  // A body begins: whatever an earlier attempt delivered is to be dropped.
  virtual void onBodyStart(const Request& request) = 0;
  virtual void onData(const Request& request, const ByteRange& bytes) = 0;
  // After each block of body: whether the body so far is whole in itself,
  // whatever length the answer announced, so that the transport takes a
  // silence after it for the end of the answer rather than a break. Only a
  // handler that can read its content tells; by default no body is.
  virtual bool bodyIsWhole(const Request& /*request*/) const { return false; }
  // Nothing in the HTTP layer calls it.
  virtual void onProgress(const Request& request, uint64_t first, uint64_t second, uint64_t third);
};

}  // namespace Http
}  // namespace plenkor
