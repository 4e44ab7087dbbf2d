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

// The failure of a track's request to the service that resolves it (the
// locator, for a catalogue track) when no answer came at all: the
// connection refused, the host not found, no internet. Such a track is not
// stored (a stored one plays from the store and asks no one), so it cannot
// play now: kNetworkUnavailable, the transport's kind kept. Any answer, and
// any other failure, stays as it came.
inline Error unreachableServiceAsUnavailable(const Error& error) {
  const Error::NetworkError kind = error.getNetworkError();
  if (error.getCode() != Error::kNetworkRequestFailed ||
      (kind != Error::NetworkError::kConnectFailed &&
       kind != Error::NetworkError::kHostNotResolved && kind != Error::NetworkError::kNoInternet)) {
    return error;
  }
  Error unavailable(Error::kNetworkUnavailable);
  unavailable.setNetworkError(kind);
  return unavailable;
}

}  // namespace plenkor
