// The failure of a stream's list (a DASH manifest, an HLS playlist, a
// segment index) that could not be fetched.
#pragma once

#include "core/Error.h"
#include "network/Response.h"

namespace plenkor {

// kManifestFetchFailed, carrying the transport's kind of failure (a TLS
// refusal, a host that was not found, a time-out): the host hears the cause
// in the error's description, not only that the fetch failed.
inline Error manifestFetchFailure(const Http::Response& response) {
  Error error(Error::kManifestFetchFailed);
  error.setNetworkError(response.error.getNetworkError());
  return error;
}

}  // namespace plenkor
