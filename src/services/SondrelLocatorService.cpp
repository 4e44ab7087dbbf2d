/*
 * Turns each locator operation into one posted request. An operation passes sendLocatorRequest a
 * log text, a function that builds the request, a handler that owns the caller's callbacks, and
 * the retry policy. The operations differ in the request builder, the handler type and the
 * operation name given to the handler. Nothing posted refers back to the service object: the
 * builder has run before the operation returns, and the handler is shared with the HTTP layer. The
 * object can therefore be dropped while an answer is still on its way.
 */
#include "services/SondrelLocatorService.h"

#include "core/Log.h"
#include "network/LogRedaction.h"
#include "network/NoRetryPolicy.h"
#include "network/RequestFront.h"
#include "services/DASHManifestHandler.h"
#include "services/DrmLicenseHandler.h"
#include "services/LiveStreamingUrlHandler.h"
#include "services/StreamingURLsHandler.h"
#include "services/TerminateAndUpdateStreamingStatusHandler.h"
#include "services/UpdateStreamingStatusHandler.h"
#include "services/VexlRequestFactory.h"

#include <functional>
#include <utility>

namespace plenkor {

namespace {

// Logs the call, then builds its request and posts it with the handler of
// its answer. The request is built after the log line, as building it may
// warn about the track URI, and before the policy is handed over, as
// building it may throw.
void sendLocatorRequest(const std::string& call, const std::function<Http::Request()>& buildRequest,
                        const std::shared_ptr<Http::ResponseBodyHandler>& handler,
                        SondrelLocatorService::Policy policy) {
  ENGINE_LOG(info) << "Vexl: " << call;
  // Runs at once on the calling thread, which is why the operations may capture their arguments
  // and mEndpoints by reference. If it throws, nothing is posted and the exception leaves the
  // operation.
  const Http::Request request = buildRequest();
  // The HTTP client needs a policy; a caller that gave none gets no retries.
  if (!policy) policy = std::make_unique<Http::NoRetryPolicy>();
  // The policy has a single owner and is moved out here, so it must not be used after this call.
  Http::post(request, handler, Http::kRequestIdHeader, std::move(policy));
}

// Track addresses pass through loggableUrl before they reach a log line; a new operation that logs
// a track should use this too.
std::string loggableTrack(const TrackURI& uri) { return Http::loggableUrl(uri.toString()); }

}  // namespace

// Accepts the endpoints without running isConfigValid; a caller that wants the check makes it
// separately. Later changes to the caller's endpoints do not reach this copy.
SondrelLocatorService::SondrelLocatorService(const ServiceEndpoints& endpoints)
    : mEndpoints(endpoints) {}

// Tests only that the three values are present, not their form. An empty deviceId gives false even
// when the other two are set.
bool SondrelLocatorService::isConfigValid(const ServiceEndpoints& endpoints) {
  return !endpoints.deviceTypeId.empty() && !endpoints.deviceId.empty() &&
         !endpoints.appVersion.empty();
}

// The callbacks are taken by value and moved into the handler, so they live as long as it does and
// not as long as this call.
void SondrelLocatorService::getDashManifests(const TrackURI& uri, DashManifestSuccess onSuccess,
                                             Failure onFailure, Policy policy) const {
  sendLocatorRequest(
      "getDashManifests for uri: " + loggableTrack(uri),
      [&] { return VexlRequestFactory::getDashManifests(mEndpoints, uri); },
      std::make_shared<DASHManifestHandler>(uri, "getDashManifests", std::move(onSuccess),
                                            std::move(onFailure)),
      std::move(policy));
}

// Shares its handler type with getDashManifests, so both versions deliver through the same
// callback types; the request and the operation name differ.
void SondrelLocatorService::getDashManifestsV2(const TrackURI& uri, DashManifestSuccess onSuccess,
                                               Failure onFailure, Policy policy) const {
  sendLocatorRequest(
      "getDashManifestsV2 for uri: " + loggableTrack(uri),
      [&] { return VexlRequestFactory::getDashManifestsV2(mEndpoints, uri); },
      std::make_shared<DASHManifestHandler>(uri, "getDashManifestsV2", std::move(onSuccess),
                                            std::move(onFailure)),
      std::move(policy));
}

// Gives the handler the same operation name as getDashManifestsV2. Only the line logged at the
// start of the call and the request builder set the offline variant apart.
void SondrelLocatorService::getOfflineDashManifestsV2(const TrackURI& uri,
                                                      DashManifestSuccess onSuccess,
                                                      Failure onFailure, Policy policy) const {
  sendLocatorRequest(
      "getOfflineDashManifestsV2 for uri: " + loggableTrack(uri),
      [&] { return VexlRequestFactory::getOfflineDashManifestsV2(mEndpoints, uri); },
      std::make_shared<DASHManifestHandler>(uri, "getDashManifestsV2", std::move(onSuccess),
                                            std::move(onFailure)),
      std::move(policy));
}

// The handler's operation name starts with a capital letter, unlike the name in the call's log
// line, so a case-sensitive search for one misses the other.
void SondrelLocatorService::getLiveStreamingURLs(const TrackURI& uri,
                                                 LiveStreamingUrlSuccess onSuccess,
                                                 Failure onFailure, Policy policy) const {
  sendLocatorRequest(
      "getLiveStreamingURLs for uri: " + loggableTrack(uri),
      [&] { return VexlRequestFactory::getLiveStreamingURLs(mEndpoints, uri); },
      std::make_shared<LiveStreamingUrlHandler>(uri, "GetLiveStreamingURLs", std::move(onSuccess),
                                                std::move(onFailure)),
      std::move(policy));
}

// Uses the handler that reads the first URL of the first content response. An answer with three
// URLs still leads to one onSuccess call with one URI.
void SondrelLocatorService::getOnDemandStreamingURLs(const TrackURI& uri,
                                                     StreamingUrlSuccess onSuccess,
                                                     Failure onFailure, Policy policy) const {
  sendLocatorRequest(
      "getOnDemandStreamingURLs for uri: " + loggableTrack(uri),
      [&] { return VexlRequestFactory::getOnDemandStreamingURLs(mEndpoints, uri); },
      std::make_shared<StreamingURLsHandler>(uri, "GetOnDemandStreamingURLs", std::move(onSuccess),
                                             std::move(onFailure)),
      std::move(policy));
}

// Passes the handler the general name "getStreamingURLs", which the progressive call uses as well;
// the log line at the start is what names HLS.
void SondrelLocatorService::getHlsStreamingURLs(const TrackURI& uri, StreamingUrlSuccess onSuccess,
                                                Failure onFailure, Policy policy) const {
  sendLocatorRequest(
      "getHlsStreamingURLs for uri: " + loggableTrack(uri),
      [&] { return VexlRequestFactory::getHlsStreamingURLs(mEndpoints, uri); },
      std::make_shared<StreamingURLsHandler>(uri, "getStreamingURLs", std::move(onSuccess),
                                             std::move(onFailure)),
      std::move(policy));
}

// Differs from getHlsStreamingURLs in the request builder and the log text; the handler type, the
// operation name and the way the URL is picked are the same.
void SondrelLocatorService::getProgressiveStreamingURLs(const TrackURI& uri,
                                                        StreamingUrlSuccess onSuccess,
                                                        Failure onFailure, Policy policy) const {
  sendLocatorRequest(
      "getProgressiveStreamingURLs for uri: " + loggableTrack(uri),
      [&] { return VexlRequestFactory::getProgressiveStreamingURLs(mEndpoints, uri); },
      std::make_shared<StreamingURLsHandler>(uri, "getStreamingURLs", std::move(onSuccess),
                                             std::move(onFailure)),
      std::move(policy));
}

// The log line leaves out the track and the challenge. The persistent flag shapes only the
// request; the handler is not told of it, so the callback must know from its own context which
// kind of licence it asked for.
void SondrelLocatorService::getDrmLicense(const TrackURI& uri, const std::string& challenge,
                                          bool persistent, LicenseSuccess onSuccess,
                                          Failure onFailure, Policy policy) const {
  sendLocatorRequest(
      "getDrmLicense",
      [&] { return VexlRequestFactory::getDrmLicense(mEndpoints, challenge, persistent, uri); },
      std::make_shared<DrmLicenseHandler>(uri, "getLicenseForPlaybackV2", std::move(onSuccess),
                                          std::move(onFailure)),
      std::move(policy));
}

// Takes the same path as getDrmLicense, with the same handler and operation name, and differs in
// the request builder. A change to how licence answers are handled therefore affects both.
void SondrelLocatorService::getEntitlementDrmLicense(const TrackURI& uri,
                                                     const std::string& challenge, bool persistent,
                                                     LicenseSuccess onSuccess, Failure onFailure,
                                                     Policy policy) const {
  sendLocatorRequest(
      "getEntitlementDrmLicense",
      [&] {
        return VexlRequestFactory::getEntitlementDrmLicense(mEndpoints, challenge, persistent, uri);
      },
      std::make_shared<DrmLicenseHandler>(uri, "getLicenseForPlaybackV2", std::move(onSuccess),
                                          std::move(onFailure)),
      std::move(policy));
}

// The status is not checked here. A value outside 0 to 2, such as 3, has no status text, so the
// log line ends after "status: ".
void SondrelLocatorService::updateStreamingStatus(const StreamingStatusUpdate& update,
                                                  UpdateStatusSuccess onSuccess, Failure onFailure,
                                                  Policy policy) const {
  sendLocatorRequest(
      "updateStreamingStatus for uri: " + Http::loggableUrl(update.uri.toString()) +
          ", status: " + StreamingStatusUpdate::statusText(update.status),
      [&] { return VexlRequestFactory::updateStreamingStatus(mEndpoints, update); },
      std::make_shared<UpdateStreamingStatusHandler>(TrackURI(update.uri.toString()),
                                                     "updateStreamingStatus", std::move(onSuccess),
                                                     std::move(onFailure)),
      std::move(policy));
}

// The old device's name goes into the request and the log line, but not to the handler. The update
// describes the stream of the current device, and its URI becomes the handler's track.
void SondrelLocatorService::terminateAndUpdateStreamingStatus(const StreamingStatusUpdate& update,
                                                              const std::string& oldDeviceName,
                                                              TerminateSuccess onSuccess,
                                                              Failure onFailure,
                                                              Policy policy) const {
  sendLocatorRequest(
      "terminateAndUpdateStreamingStatus for device " + oldDeviceName + " for current device ",
      [&] {
        return VexlRequestFactory::terminateAndUpdateStreamingStatus(mEndpoints, update,
                                                                     oldDeviceName);
      },
      std::make_shared<TerminateAndUpdateStreamingStatusHandler>(
          TrackURI(update.uri.toString()), "terminateAndUpdateStreamingStatus",
          std::move(onSuccess), std::move(onFailure)),
      std::move(policy));
}

}  // namespace plenkor
