// The CDN events of fragment and manifest requests, with the request kind
// fixed by the function.
#pragma once

#include "core/Error.h"
#include "core/URI.h"
#include "metrics/CDNRequestFailedEvent.h"
#include "metrics/CDNResponseStatusEvent.h"
#include "metrics/CDNTransferEvent.h"
#include "network/Response.h"

#include <string>

namespace plenkor {

// Request kind "Fragment".
CDNRequestFailedEvent makeFragmentCDNRequestFailedEvent(const URI& uri, const Error& error);
CDNResponseStatusEvent makeFragmentCDNResponseStatusEvent(const URI& uri,
                                                          const Http::Response& response);
CDNTransferEvent makeFragmentCDNTransferEvent(const URI& uri, const Http::Response& response,
                                              const std::string& cdnType);

// Request kind "Manifest".
CDNRequestFailedEvent makeManifestCDNRequestFailedEvent(const URI& uri, const Error& error);
CDNResponseStatusEvent makeManifestCDNResponseStatusEvent(const URI& uri,
                                                          const Http::Response& response);
CDNTransferEvent makeManifestCDNTransferEvent(const URI& uri, const Http::Response& response,
                                              const std::string& cdnType);

}  // namespace plenkor
