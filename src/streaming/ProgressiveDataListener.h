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

  // A request failed (after its error fragment, for the parser).
  boost::signals2::signal<void(const Error&)> mErrorSignal;
};

}  // namespace plenkor
