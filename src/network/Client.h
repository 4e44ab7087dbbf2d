// The engine-wide HTTP client: every request of the engine leaves through it.
#pragma once

#include "core/Clock.h"
#include "network/Request.h"
#include "network/ResponseHandler.h"
#include "network/RetryPolicy.h"

#include <memory>
#include <string>

namespace plenkor {

class HttpClient;

namespace Http {

// Static operations over one process-wide instance that runs every request
// either through the host's transport or through the built-in one, fixed at
// installation. All operations may be called from any thread, also from
// inside a handler's callback.
class Client {
 public:
  class Impl;

  // Installs the host's transport unless an instance exists. Requests read
  // the time from `clock`, which must outlive the instance.
  static void initialize(const std::shared_ptr<HttpClient>& hostClient,
                         const Clock& clock = systemClock());
  // Starts the built-in transport unless an instance exists.
  static void initializeDefault(const Clock& clock = systemClock());
  static bool isInitialized();
  // Null when there is none. Shared, so that it stays whole for its holder
  // while another thread shuts the client down.
  static std::shared_ptr<Impl> instance();

  // The policy's ownership passes to the request; it must not be null. The
  // outcome reaches only the handler.
  static void get(const Request& request, const std::shared_ptr<ResponseHandler>& handler,
                  const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy);
  static void post(const Request& request, const std::shared_ptr<ResponseHandler>& handler,
                   const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy);
  // A HEAD: the handler sees the status and headers and an empty body.
  static void head(const Request& request, const std::shared_ptr<ResponseHandler>& handler,
                   const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy);
  static void download(const Request& request, const std::shared_ptr<ResponseHandler>& handler,
                       const std::string& requestIdHeaderName, std::unique_ptr<RetryPolicy> policy);
  // Stops the request with this request's id; it then completes once with
  // kNetworkRequestCancelled.
  static void cancel(const Request& request);
  static void cancelDownload(const Request& request);
  // Ends every request still running (each completes once, cancelled), stops
  // the transport and leaves the client uninitialised. A second call does
  // nothing.
  static void shutdown();
};

}  // namespace Http
}  // namespace plenkor
