// Receives a body in blocks of at least the body buffer size.
#pragma once

#include "network/HeaderMap.h"
#include "network/Request.h"
#include "network/Response.h"

#include <cstdint>

namespace plenkor {
namespace Http {

// The same operations as ResponseHandler; only the last block of a request may
// be shorter than the body buffer size.
class BufferedBodyHandler {
 public:
  virtual ~BufferedBodyHandler() = default;

  virtual void onHeaders(const Request& request, const HeaderMap& headers);
  virtual void onComplete(const Request& request, const Response& response) = 0;
  virtual void onBodyStart(const Request& request) = 0;
  virtual void onData(const Request& request, const ByteRange& bytes) = 0;
  virtual void onProgress(const Request& request, uint64_t first, uint64_t second, uint64_t third);
};

}  // namespace Http
}  // namespace plenkor
