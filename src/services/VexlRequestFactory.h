// The requests of the locator and licence service: one function per service
// operation, each returning the complete request (URL, headers, JSON body
// with its "Content-Length", authentication) for the locator client to post.
//
// They run on the caller's thread and keep nothing. They read the settings
// store, the subscription record and the authenticator at the moment they
// build; without an authenticator they throw std::logic_error.
#pragma once

#include "config/ServiceEndpoints.h"
#include "core/TrackURI.h"
#include "network/Request.h"
#include "services/StreamingStatusUpdate.h"

#include <string>

namespace plenkor {
namespace VexlRequestFactory {

Http::Request getDashManifests(const ServiceEndpoints& endpoints, const TrackURI& uri);
// The catalogue form ("zeln") asks for the protected group manifest.
Http::Request getDashManifestsV2(const ServiceEndpoints& endpoints, const TrackURI& uri);
Http::Request getOfflineDashManifestsV2(const ServiceEndpoints& endpoints, const TrackURI& uri);
Http::Request getHlsStreamingURLs(const ServiceEndpoints& endpoints, const TrackURI& uri);
Http::Request getProgressiveStreamingURLs(const ServiceEndpoints& endpoints, const TrackURI& uri);
Http::Request getLiveStreamingURLs(const ServiceEndpoints& endpoints, const TrackURI& uri);
Http::Request getOnDemandStreamingURLs(const ServiceEndpoints& endpoints, const TrackURI& uri);
// The challenge is bytes; it travels as Base64.
Http::Request getDrmLicense(const ServiceEndpoints& endpoints, const std::string& challenge,
                            bool persistent, const TrackURI& uri);
Http::Request getEntitlementDrmLicense(const ServiceEndpoints& endpoints,
                                       const std::string& challenge, bool persistent,
                                       const TrackURI& uri);
Http::Request updateStreamingStatus(const ServiceEndpoints& endpoints,
                                    const StreamingStatusUpdate& update);
// oldDeviceName: the device whose stream is to end.
Http::Request terminateAndUpdateStreamingStatus(const ServiceEndpoints& endpoints,
                                                const StreamingStatusUpdate& update,
                                                const std::string& oldDeviceName);

// The host of a valid track URI; for any other, a warning and "" (the request
// still goes out, and the service's answer decides).
std::string contentIdOf(const TrackURI& uri);

}  // namespace VexlRequestFactory
}  // namespace plenkor
