// A host-supplied HTTP transport.
#pragma once

#include <plenkor/Export.h>
#include <plenkor/HttpRequest.h>
#include <plenkor/HttpResponseHandlerWrapper.h>

#include <cstdint>
#include <memory>
#include <string>

namespace plenkor {

// Implemented by the host. The engine calls send and cancel only from its
// application-callback thread (first attempts and cancels) or its IO thread
// (retries).
class PLENKOR_EXPORT HttpClient {
 public:
  virtual ~HttpClient();

  // Starts one exchange and reports it through `handler`. A retry passes the
  // same handler again, with a new request, after the handler has received
  // the final call of the previous attempt.
  virtual void send(const HttpRequest& request,
                    const std::shared_ptr<HttpResponseHandlerWrapper>& handler) = 0;
  // Stops the exchange whose HttpRequest::requestId equals `requestId`; the
  // end is reported through that exchange's handler.
  virtual void cancel(const std::string& requestId) = 0;
  // Called once, when the client is installed. An exchange that takes longer
  // ends with HttpResponseHandlerWrapper::TIMEOUT.
  virtual void setTimeout(int milliseconds) = 0;
  // Called once when the engine shuts its HTTP client down; always 0.
  virtual void shutdown(int32_t flag) = 0;
};

}  // namespace plenkor
