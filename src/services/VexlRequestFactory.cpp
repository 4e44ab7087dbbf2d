/*
 * Turns a track URI or a status update into a finished HTTP request. A function makes a temporary
 * of the request class for its operation and returns the copy that build() hands back; the
 * temporary is gone when the return statement ends, so the endpoints record need only live through
 * the call. Functions given a track URI first reduce it to a content id with contentIdOf, so an
 * invalid URI yields a request with an empty id, not an error.
 */
#include "services/VexlRequestFactory.h"

#include "core/Log.h"
#include "services/VexlRequest.h"

namespace plenkor {
namespace VexlRequestFactory {

namespace {

constexpr const char* kCatalogueScheme = "zeln";

}  // namespace

std::string contentIdOf(const TrackURI& uri) {
  if (uri.isValid()) return uri.getHost();
  ENGINE_LOG(warning) << "Invalid track URI provided to Vexl API";
  return std::string();
}

Http::Request getDashManifests(const ServiceEndpoints& endpoints, const TrackURI& uri) {
  return DashManifestRequest(endpoints, contentIdOf(uri)).build();
}

Http::Request getDashManifestsV2(const ServiceEndpoints& endpoints, const TrackURI& uri) {
  // The content id is the host alone, so the flag is what carries the scheme's meaning on to the
  // request. It is set from the scheme even when the URI is invalid and the id empty.
  return DashManifestRequestV2(endpoints, contentIdOf(uri), uri.getScheme() == kCatalogueScheme)
      .build();
}

Http::Request getOfflineDashManifestsV2(const ServiceEndpoints& endpoints, const TrackURI& uri) {
  return OfflineDashManifestRequestV2(endpoints, contentIdOf(uri),
                                      uri.getScheme() == kCatalogueScheme)
      .build();
}

Http::Request getHlsStreamingURLs(const ServiceEndpoints& endpoints, const TrackURI& uri) {
  return HLSStreamingURLRequest(endpoints, contentIdOf(uri)).build();
}

Http::Request getProgressiveStreamingURLs(const ServiceEndpoints& endpoints, const TrackURI& uri) {
  return ProgressiveUrlRequest(endpoints, contentIdOf(uri)).build();
}

Http::Request getLiveStreamingURLs(const ServiceEndpoints& endpoints, const TrackURI& uri) {
  return LiveStreamingUrlRequest(endpoints, contentIdOf(uri)).build();
}

Http::Request getOnDemandStreamingURLs(const ServiceEndpoints& endpoints, const TrackURI& uri) {
  return OnDemandStreamingUrlRequest(endpoints, contentIdOf(uri)).build();
}

Http::Request getDrmLicense(const ServiceEndpoints& endpoints, const std::string& challenge,
                            bool persistent, const TrackURI& uri) {
  // Challenge and content id are both strings and would compile if swapped. The DRM type is all
  // that differs from the entitlement request.
  return VexlLicenseForPlaybackRequest(endpoints, challenge, contentIdOf(uri), persistent,
                                       "WIDEVINE")
      .build();
}

Http::Request getEntitlementDrmLicense(const ServiceEndpoints& endpoints,
                                       const std::string& challenge, bool persistent,
                                       const TrackURI& uri) {
  return VexlLicenseForPlaybackRequest(endpoints, challenge, contentIdOf(uri), persistent,
                                       "WIDEVINE_ENTITLEMENT")
      .build();
}

Http::Request updateStreamingStatus(const ServiceEndpoints& endpoints,
                                    const StreamingStatusUpdate& update) {
  // The URI goes in whole, not through contentIdOf, so an invalid one draws no warning here. Both
  // time parameters are 64-bit integers: swapped, they would still compile.
  return UpdateStreamingStatusRequest(endpoints, update.uri, update.status,
                                      update.currentPlayTimeMs, update.contentDurationMs)
      .build();
}

Http::Request terminateAndUpdateStreamingStatus(const ServiceEndpoints& endpoints,
                                                const StreamingStatusUpdate& update,
                                                const std::string& oldDeviceName) {
  return TerminateAndUpdateStreamingStatusRequest(endpoints, update.uri, update.status,
                                                  update.currentPlayTimeMs,
                                                  update.contentDurationMs, oldDeviceName)
      .build();
}

}  // namespace VexlRequestFactory
}  // namespace plenkor
