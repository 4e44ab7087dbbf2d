// The client of the locator and licence web service ("Vexl" in log lines).
// A value object: made from a copy of the service endpoints right before a
// call and dropped after it; results come back only through the callbacks.
//
// Still to come with the service-clients work: the requests themselves. For
// now the streaming-status operations log their call and send nothing: they
// answer at once, on the caller's thread, through the failure callback with
// kServiceUnavailable, since no status reached the service.
#pragma once

#include "config/ServiceEndpoints.h"
#include "core/TrackURI.h"
#include "core/URI.h"
#include "network/RetryPolicy.h"
#include "services/StreamingStatusUpdate.h"
#include "services/UpdateStreamingStatusResponse.h"

#include <boost/function.hpp>

#include <memory>
#include <string>

namespace plenkor {

class Error;

class SondrelLocatorService {
 public:
  using UpdateStatusSuccess = boost::function<void(const Vexl::UpdateStreamingStatusResponse&)>;
  using TerminateSuccess = boost::function<void()>;
  using Failure = boost::function<void(const Error&)>;

  // Carries the streaming-status operations; tests put a fake in its place.
  class StatusTransport {
   public:
    virtual ~StatusTransport() = default;
    virtual void updateStreamingStatus(const ServiceEndpoints& endpoints,
                                       const StreamingStatusUpdate& update,
                                       UpdateStatusSuccess onSuccess, Failure onFailure,
                                       std::unique_ptr<Http::RetryPolicy> policy) = 0;
    virtual void terminateAndUpdateStreamingStatus(const ServiceEndpoints& endpoints,
                                                   const StreamingStatusUpdate& update,
                                                   const std::string& oldDeviceName,
                                                   TerminateSuccess onSuccess, Failure onFailure,
                                                   std::unique_ptr<Http::RetryPolicy> policy) = 0;
  };

  explicit SondrelLocatorService(const ServiceEndpoints& endpoints);

  // Exactly one of the callbacks is called.
  void updateStreamingStatus(const StreamingStatusUpdate& update, UpdateStatusSuccess onSuccess,
                             Failure onFailure, std::unique_ptr<Http::RetryPolicy> policy) const;
  // Asks the service to end the stream of the named device and to take this
  // one as playing.
  void terminateAndUpdateStreamingStatus(const StreamingStatusUpdate& update,
                                         const std::string& oldDeviceName,
                                         TerminateSuccess onSuccess, Failure onFailure,
                                         std::unique_ptr<Http::RetryPolicy> policy) const;

  using StreamingUrlSuccess = boost::function<void(const URI&)>;
  // The streaming URL of a library track's progressive file. Until the
  // requests come, it logs the call and answers at once, on the caller's
  // thread, through the failure callback with kServiceUnavailable.
  void getProgressiveStreamingURLs(const TrackURI& uri, StreamingUrlSuccess onSuccess,
                                   Failure onFailure,
                                   std::unique_ptr<Http::RetryPolicy> policy) const;

  // "PLAY", "PAUSE", "STOP"; empty for any other value.
  static std::string statusText(int32_t status);

  // Empty: back to the built-in operations.
  static void setStatusTransportForTesting(std::shared_ptr<StatusTransport> transport);

 private:
  ServiceEndpoints mEndpoints;
};

}  // namespace plenkor
