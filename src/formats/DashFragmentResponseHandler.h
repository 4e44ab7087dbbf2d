// Receives the answer to one byte-range request of the DASH range loader: a
// media fragment or a representation's initialisation segment.
//
// Range mode (the answer has a content-range header): the body is buffered
// and delivered whole on success. Whole-file mode (no content-range: the
// server ignored the range and sends the file from its first byte): the
// requested bytes are cut out of the stream as soon as they are in, then the
// representation's following fragments are cut one after another and handed
// to the prefetch callback, so a server without range support costs one
// transfer of the file instead of one per fragment.
//
// Called by the HTTP layer's buffering adapter on the thread that serves the
// request, one call after another; no lock.
#pragma once

#include "core/TrackURI.h"
#include "decode/FragmentList.h"
#include "decode/FragmentLocator.h"
#include "metrics/TrackComponentFetchResults.h"
#include "network/BufferedBodyHandler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class DashFragmentResponseHandler : public Http::BufferedBodyHandler {
 public:
  using LoadedCallback = std::function<void(const std::string&, const FragmentLocator&, uint16_t,
                                            const TrackComponentFetchResults&)>;
  using FailedCallback = std::function<void(const Http::Request&, const Error&, uint16_t)>;
  using PrefetchedCallback = std::function<void(const FragmentLocator&, const std::string&,
                                                const TrackComponentFetchResults&)>;

  // `locators` are the representation's media fragments in file order,
  // shared with the loader and every other request (none: no list).
  DashFragmentResponseHandler(const FragmentLocator& locator, LoadedCallback onLoaded,
                              FailedCallback onFailed, std::shared_ptr<const FragmentList> locators,
                              PrefetchedCallback onPrefetched);

  void onHeaders(const Http::Request& request, const Http::HeaderMap& headers) override;
  void onComplete(const Http::Request& request, const Http::Response& response) override;
  // Each attempt of the request starts its body here: a repeated answer
  // starts again from its first byte.
  void onBodyStart(const Http::Request& request) override;
  void onData(const Http::Request& request, const Http::ByteRange& bytes) override;

  // For measurements: the largest capacity the buffer had.
  size_t peakBufferCapacity() const { return mPeakCapacity; }

 private:
  void cutFromStream(const Http::ByteRange& bytes);
  void cutFragment(const FragmentLocator& target, uint64_t length);

  FragmentLocator mLocator;
  uint32_t mCursor = 0;
  std::shared_ptr<const FragmentList> mLocators;
  std::vector<uint8_t> mBuffer;
  uint64_t mPosition;
  TrackComponentFetchResults mFetchResults;
  bool mRangeResponse = true;
  // The answer's Content-Range is not the range asked for.
  bool mWrongRange = false;
  // Whole-file mode: the requested bytes went out through mOnLoaded. A
  // repeated answer must not deliver them a second time.
  bool mRequestedDelivered = false;
  size_t mPeakCapacity = 0;
  LoadedCallback mOnLoaded;
  FailedCallback mOnFailed;
  PrefetchedCallback mOnPrefetched;
};

}  // namespace plenkor
