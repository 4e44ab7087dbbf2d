// Receives the whole body of a request, then its completion.
#pragma once

#include "network/HeaderMap.h"
#include "network/Request.h"
#include "network/Response.h"

#include <cstdint>
#include <string>

namespace plenkor {
namespace Http {

class ResponseBodyHandler {
 public:
  virtual ~ResponseBodyHandler() = default;

  virtual void onHeaders(const Request& request, const HeaderMap& headers);
  virtual void onComplete(const Request& request, const Response& response) = 0;
  // Just before onComplete, also when the request failed: the body then holds
  // what arrived, possibly nothing.
  virtual void onBody(const Request& request, const std::string& body) = 0;
  // The same body, handed over: a handler that keeps the body (a manifest
  // of tens of MB) takes it here instead of copying it. By default it is
  // read as onBody reads it.
  virtual void takeBody(const Request& request, std::string&& body) { onBody(request, body); }
  // The most bytes this kind of answer may carry; a larger one is stopped as
  // it arrives. The configured limit for bodies held in memory still applies.
  virtual uint64_t maxBodyBytes() const { return UINT64_MAX; }
  // Whether `received`, the body so far, is whole in itself (see
  // ResponseHandler::bodyIsWhole).
  virtual bool bodyIsWhole(const std::string& /*received*/) const { return false; }
};

}  // namespace Http
}  // namespace plenkor
