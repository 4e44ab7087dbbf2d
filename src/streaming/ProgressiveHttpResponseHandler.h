// Receives one progressive range response from the HTTP client: reads its
// length headers, forwards the body to the listener, reports the CDN outcome
// and the success or failure. One per request; runs on the HTTP client's
// callback thread.
#pragma once

#include "core/TrackURI.h"
#include "metrics/TrackComponentFetchResults.h"
#include "network/ResponseHandler.h"

#include <cstdint>
#include <memory>
#include <string>

namespace plenkor {

class ProgressiveDataListener;

class ProgressiveHttpResponseHandler : public Http::ResponseHandler {
 public:
  ProgressiveHttpResponseHandler(const TrackURI& trackUri,
                                 std::shared_ptr<ProgressiveDataListener> listener,
                                 uint32_t requestId);

  void onStatus(const Http::Request& request, uint16_t status) override;
  void onHeaders(const Http::Request& request, const Http::HeaderMap& headers) override;
  void onComplete(const Http::Request& request, const Http::Response& response) override;
  // A retried attempt: nothing to undo, the parser asked for exact ranges.
  void onBodyStart(const Http::Request& request) override;
  void onData(const Http::Request& request, const Http::ByteRange& bytes) override;

 private:
  TrackURI mTrackUri;
  // Keeps the parser alive until its request has ended.
  std::shared_ptr<ProgressiveDataListener> mListener;
  uint32_t mRequestId;
  TrackComponentFetchResults mFetchResults;
  bool mAccepted = true;
  // A partial answer that starts elsewhere than asked: the request fails.
  bool mWrongOffset = false;
  // Body bytes handed to the listener, and body bytes of the current attempt.
  uint64_t mForwarded = 0;
  uint64_t mAttemptBytes = 0;
  // The scheme that plays the answer when it is a stream's manifest or
  // playlist instead of a file; empty otherwise.
  std::string mStreamScheme;
};

}  // namespace plenkor
