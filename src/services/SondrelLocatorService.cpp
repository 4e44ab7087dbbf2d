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

#include <utility>

namespace plenkor {

namespace {

void postLocatorRequest(const Http::Request& request, const std::shared_ptr<Http::ResponseBodyHandler>& handler,
          SondrelLocatorService::Policy policy) {
  // The HTTP client needs a policy; a caller that gave none gets no retries.
  Http::RetryPolicy* owned = policy ? policy.release() : new Http::NoRetryPolicy();
  Http::post(request, handler, Http::kRequestIdHeader, owned);
}

std::string loggableTrack(const TrackURI& uri) { return Http::loggableUrl(uri.toString()); }

}  // namespace

SondrelLocatorService::SondrelLocatorService(const ServiceEndpoints& endpoints)
    : mEndpoints(endpoints) {}

bool SondrelLocatorService::isConfigValid(const ServiceEndpoints& endpoints) {
  return !endpoints.deviceTypeId.empty() && !endpoints.deviceId.empty() &&
         !endpoints.appVersion.empty();
}

void SondrelLocatorService::getDashManifests(const TrackURI& uri, DashManifestSuccess onSuccess,
                                             Failure onFailure, Policy policy) const {
  ENGINE_LOG(info) << "Vexl: getDashManifests for uri: " << loggableTrack(uri);
  auto handler = std::make_shared<DASHManifestHandler>(uri, "getDashManifests",
                                                       std::move(onSuccess), std::move(onFailure));
  postLocatorRequest(VexlRequestFactory::getDashManifests(mEndpoints, uri), handler, std::move(policy));
}

void SondrelLocatorService::getDashManifestsV2(const TrackURI& uri, DashManifestSuccess onSuccess,
                                               Failure onFailure, Policy policy) const {
  ENGINE_LOG(info) << "Vexl: getDashManifestsV2 for uri: " << loggableTrack(uri);
  auto handler = std::make_shared<DASHManifestHandler>(uri, "getDashManifestsV2",
                                                       std::move(onSuccess), std::move(onFailure));
  postLocatorRequest(VexlRequestFactory::getDashManifestsV2(mEndpoints, uri), handler, std::move(policy));
}

void SondrelLocatorService::getOfflineDashManifestsV2(const TrackURI& uri,
                                                      DashManifestSuccess onSuccess,
                                                      Failure onFailure,
                                                      const std::optional<DownloadItem>& item,
                                                      Policy policy) const {
  ENGINE_LOG(info) << "Vexl: getOfflineDashManifestsV2 for uri: " << loggableTrack(uri);
  auto handler = std::make_shared<DASHManifestHandler>(
      uri, "getDashManifestsV2", std::move(onSuccess), std::move(onFailure), item);
  postLocatorRequest(VexlRequestFactory::getOfflineDashManifestsV2(mEndpoints, uri, item), handler,
       std::move(policy));
}

void SondrelLocatorService::getLiveStreamingURLs(const TrackURI& uri,
                                                 LiveStreamingUrlSuccess onSuccess,
                                                 Failure onFailure, Policy policy) const {
  ENGINE_LOG(info) << "Vexl: getLiveStreamingURLs for uri: " << loggableTrack(uri);
  auto handler = std::make_shared<LiveStreamingUrlHandler>(
      uri, "GetLiveStreamingURLs", std::move(onSuccess), std::move(onFailure));
  postLocatorRequest(VexlRequestFactory::getLiveStreamingURLs(mEndpoints, uri), handler, std::move(policy));
}

void SondrelLocatorService::getOnDemandStreamingURLs(const TrackURI& uri,
                                                     StreamingUrlSuccess onSuccess,
                                                     Failure onFailure, Policy policy) const {
  ENGINE_LOG(info) << "Vexl: getOnDemandStreamingURLs for uri: " << loggableTrack(uri);
  auto handler = std::make_shared<StreamingURLsHandler>(
      uri, "GetOnDemandStreamingURLs", std::move(onSuccess), std::move(onFailure));
  postLocatorRequest(VexlRequestFactory::getOnDemandStreamingURLs(mEndpoints, uri), handler, std::move(policy));
}

void SondrelLocatorService::getHlsStreamingURLs(const TrackURI& uri, StreamingUrlSuccess onSuccess,
                                                Failure onFailure, Policy policy) const {
  ENGINE_LOG(info) << "Vexl: getHlsStreamingURLs for uri: " << loggableTrack(uri);
  auto handler = std::make_shared<StreamingURLsHandler>(uri, "getStreamingURLs",
                                                        std::move(onSuccess), std::move(onFailure));
  postLocatorRequest(VexlRequestFactory::getHlsStreamingURLs(mEndpoints, uri), handler, std::move(policy));
}

void SondrelLocatorService::getProgressiveStreamingURLs(const TrackURI& uri,
                                                        StreamingUrlSuccess onSuccess,
                                                        Failure onFailure, Policy policy) const {
  ENGINE_LOG(info) << "Vexl: getProgressiveStreamingURLs for uri: " << loggableTrack(uri);
  auto handler = std::make_shared<StreamingURLsHandler>(uri, "getStreamingURLs",
                                                        std::move(onSuccess), std::move(onFailure));
  postLocatorRequest(VexlRequestFactory::getProgressiveStreamingURLs(mEndpoints, uri), handler,
       std::move(policy));
}

void SondrelLocatorService::getDrmLicense(const TrackURI& uri, const std::string& challenge,
                                          bool persistent, LicenseSuccess onSuccess,
                                          Failure onFailure, Policy policy) const {
  ENGINE_LOG(info) << "Vexl: getDrmLicense";
  auto handler = std::make_shared<DrmLicenseHandler>(uri, "getLicenseForPlaybackV2",
                                                     std::move(onSuccess), std::move(onFailure));
  postLocatorRequest(VexlRequestFactory::getDrmLicense(mEndpoints, challenge, persistent, uri), handler,
       std::move(policy));
}

void SondrelLocatorService::getEntitlementDrmLicense(const TrackURI& uri,
                                                     const std::string& challenge, bool persistent,
                                                     LicenseSuccess onSuccess, Failure onFailure,
                                                     Policy policy) const {
  ENGINE_LOG(info) << "Vexl: getEntitlementDrmLicense";
  auto handler = std::make_shared<DrmLicenseHandler>(uri, "getLicenseForPlaybackV2",
                                                     std::move(onSuccess), std::move(onFailure));
  postLocatorRequest(VexlRequestFactory::getEntitlementDrmLicense(mEndpoints, challenge, persistent, uri),
       handler, std::move(policy));
}

void SondrelLocatorService::updateStreamingStatus(const StreamingStatusUpdate& update,
                                                  UpdateStatusSuccess onSuccess, Failure onFailure,
                                                  Policy policy) const {
  ENGINE_LOG(info) << "Vexl: updateStreamingStatus for uri: "
                   << Http::loggableUrl(update.uri.toString())
                   << ", status: " << StreamingStatusUpdate::statusText(update.status);
  auto handler = std::make_shared<UpdateStreamingStatusHandler>(
      TrackURI(update.uri.toString()), "updateStreamingStatus", std::move(onSuccess),
      std::move(onFailure));
  postLocatorRequest(VexlRequestFactory::updateStreamingStatus(mEndpoints, update), handler, std::move(policy));
}

void SondrelLocatorService::terminateAndUpdateStreamingStatus(const StreamingStatusUpdate& update,
                                                              const std::string& oldDeviceName,
                                                              TerminateSuccess onSuccess,
                                                              Failure onFailure,
                                                              Policy policy) const {
  ENGINE_LOG(info) << "Vexl: terminateAndUpdateStreamingStatus for device " << oldDeviceName
                   << " for current device ";
  auto handler = std::make_shared<TerminateAndUpdateStreamingStatusHandler>(
      TrackURI(update.uri.toString()), "terminateAndUpdateStreamingStatus", std::move(onSuccess),
      std::move(onFailure));
  postLocatorRequest(VexlRequestFactory::terminateAndUpdateStreamingStatus(mEndpoints, update, oldDeviceName),
       handler, std::move(policy));
}

}  // namespace plenkor
