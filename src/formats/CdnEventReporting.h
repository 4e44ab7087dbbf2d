// Reports the CDN metrics event that matches the outcome of one fragment or
// manifest transfer: request failed, unexpected response status or transfer.
#pragma once

#include "core/TrackURI.h"
#include "metrics/TrackComponentFetchResults.h"
#include "network/Response.h"

namespace plenkor {

void reportFragmentCdnEvent(const TrackURI& uri, const Http::Response& result,
                            const TrackComponentFetchResults& fetchResults);
// Manifest transfers always carry the cache status "UNKNOWN".
void reportManifestCdnEvent(const TrackURI& uri, const Http::Response& result);

}  // namespace plenkor
