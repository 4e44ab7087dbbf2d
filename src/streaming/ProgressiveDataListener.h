// The receiver of one progressive range response: its length, its body bytes,
// its completion or failure. The response handler calls it on the HTTP
// client's callback thread.
#pragma once

#include "core/Error.h"
#include "metrics/TrackComponentFetchResults.h"
#include "network/Response.h"

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace plenkor {

class ProgressiveDataListener : public std::enable_shared_from_this<ProgressiveDataListener> {
 public:
  virtual ~ProgressiveDataListener() = default;

  // The whole file's length in bytes, as its answer told it.
  virtual void onStreamSize(int64_t size, uint32_t requestId) = 0;
  virtual void onData(const Http::ByteRange& bytes, uint32_t requestId,
                      const TrackComponentFetchResults& fetchResults) = 0;
  virtual void onRequestComplete(uint32_t requestId) = 0;
  virtual void onRequestFailed(const Error& error, uint32_t requestId) = 0;
  virtual void setRangeSupported(bool supported) = 0;
  // The answer is not a media file but a stream's list: "dashurl" for a DASH
  // manifest, "hlsurl" for an HLS playlist. True when the listener takes it
  // to be played as that stream: the request then ends there, neither
  // completed nor failed. False, and the request fails as a file of an
  // unknown format.
  virtual bool onStreamAnswer(const std::string& /*scheme*/) { return false; }

  // A request failed (after its error fragment, for the parser).
  boost::signals2::signal<void(const Error&)> mErrorSignal;
};

}  // namespace plenkor
