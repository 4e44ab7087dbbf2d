// The client of the locator and licence web service ("Vexl" in log lines):
// DASH manifests, streaming URLs, licences and the streaming status of a
// track.
//
// A value object: made from a copy of the service endpoints right before a
// call and dropped after it; it keeps nothing between calls. Each operation
// builds its request, posts it with the caller's retry policy and returns;
// the outcome reaches exactly one of the callbacks, on the thread that
// delivers the answer. A caller that needs another thread binds its
// callbacks to a pool.
#pragma once

#include "config/ServiceEndpoints.h"
#include "core/TrackURI.h"
#include "network/RetryPolicy.h"
#include "services/LocatorCallbacks.h"
#include "services/StreamingStatusUpdate.h"
#include "services/UpdateStreamingStatusResponse.h"

#include <memory>
#include <string>

namespace plenkor {

class SondrelLocatorService {
 public:
  using Failure = LocatorCallbacks::Failure;
  using DashManifestSuccess = LocatorCallbacks::DashManifestSuccess;
  using StreamingUrlSuccess = LocatorCallbacks::StreamingUrlSuccess;
  using LiveStreamingUrlSuccess = LocatorCallbacks::LiveStreamingUrlSuccess;
  using LicenseSuccess = LocatorCallbacks::LicenseSuccess;
  using UpdateStatusSuccess = LocatorCallbacks::UpdateStatusSuccess;
  using TerminateSuccess = LocatorCallbacks::TerminateSuccess;
  using Policy = std::unique_ptr<Http::RetryPolicy>;

  explicit SondrelLocatorService(const ServiceEndpoints& endpoints);

  // The locator settings can serve requests: device type, device and
  // application version are set (the customer may be empty).
  static bool isConfigValid(const ServiceEndpoints& endpoints);

  // The manifest arrives without line feeds, with the substitute identifier
  // when the service substituted the item.
  void getDashManifests(const TrackURI& uri, DashManifestSuccess onSuccess, Failure onFailure,
                        Policy policy) const;
  void getDashManifestsV2(const TrackURI& uri, DashManifestSuccess onSuccess, Failure onFailure,
                          Policy policy) const;
  // The manifest of a download, under the service's offline path.
  void getOfflineDashManifestsV2(const TrackURI& uri, DashManifestSuccess onSuccess,
                                 Failure onFailure, Policy policy) const;
  void getLiveStreamingURLs(const TrackURI& uri, LiveStreamingUrlSuccess onSuccess,
                            Failure onFailure, Policy policy) const;
  void getOnDemandStreamingURLs(const TrackURI& uri, StreamingUrlSuccess onSuccess,
                                Failure onFailure, Policy policy) const;
  void getHlsStreamingURLs(const TrackURI& uri, StreamingUrlSuccess onSuccess, Failure onFailure,
                           Policy policy) const;
  // The streaming URL of a library track's progressive file.
  void getProgressiveStreamingURLs(const TrackURI& uri, StreamingUrlSuccess onSuccess,
                                   Failure onFailure, Policy policy) const;
  // The challenge and the licence are bytes.
  void getDrmLicense(const TrackURI& uri, const std::string& challenge, bool persistent,
                     LicenseSuccess onSuccess, Failure onFailure, Policy policy) const;
  void getEntitlementDrmLicense(const TrackURI& uri, const std::string& challenge, bool persistent,
                                LicenseSuccess onSuccess, Failure onFailure, Policy policy) const;

  // Play, pause or stop of the current stream. The service's concurrency
  // limit arrives as a success whose response carries kMaxConcurrencyError.
  void updateStreamingStatus(const StreamingStatusUpdate& update, UpdateStatusSuccess onSuccess,
                             Failure onFailure, Policy policy) const;
  // Asks the service to end the stream of the named device and to take this
  // one as playing.
  void terminateAndUpdateStreamingStatus(const StreamingStatusUpdate& update,
                                         const std::string& oldDeviceName,
                                         TerminateSuccess onSuccess, Failure onFailure,
                                         Policy policy) const;

 private:
  ServiceEndpoints mEndpoints;
};

}  // namespace plenkor
