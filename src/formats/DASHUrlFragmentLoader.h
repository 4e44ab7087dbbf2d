// The DASH loader for representations whose fragments are resources of their
// own: one GET per fragment URL, which the manifest already made complete
// (with a Range header where the locator names a byte range, as HLS
// playlists of fragmented MP4 segments do).
// The track builder fetches the initialisation segments and hands each over
// with onInitSegmentLoaded, then calls triggerParsing once all are in.
// Segments whose locator names an AES-128 key (HLS) are opened with the
// loader's keys before they are parsed.
#pragma once

#include "formats/DASHFragmentLoader.h"
#include "network/ResponseBodyHandler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plenkor {

class HlsSegmentKeys;

class DASHUrlFragmentLoader : public DASHFragmentLoader {
 public:
  explicit DASHUrlFragmentLoader(const DrmSessions& drmSessions,
                                 std::shared_ptr<HlsSegmentKeys> keys = nullptr);
  ~DASHUrlFragmentLoader() override;

  // Any thread. The retry policy goes with the request to the HTTP client.
  Http::Request load(const FragmentLocator& locator, SuccessCallback onLoaded,
                     FailureCallback onFailed,
                     std::unique_ptr<Http::RetryPolicy> retryPolicy) override;
  bool isUrlAddressed() const override;

  // IO thread. An info already present for the quality stays; the queue is
  // not run here. The builder keeps its one constructor: the bandwidth is
  // not needed to build and is not stored.
  void onInitSegmentLoaded(const FragmentLocator& locator, const std::string& bytes,
                           uint32_t bandwidth, const std::shared_ptr<GaplessInfo>& gaplessInfo);

  // The whole-segment keys of this track's segments; null when none are used.
  const std::shared_ptr<HlsSegmentKeys>& segmentKeys() const { return mKeys; }

 private:
  std::shared_ptr<HlsSegmentKeys> mKeys;
};

// Receives one fragment response of the URL loader: notes a silent chunk,
// opens an AES-128 segment, announces an emsg box, reports the outcome and
// hands the bytes on to the loader on the IO thread. Runs on the HTTP
// client's completion thread (an encrypted segment goes on from the IO pool)
// and touches only its own fields.
class DashFragmentBodyHandler : public Http::ResponseBodyHandler,
                                public std::enable_shared_from_this<DashFragmentBodyHandler> {
 public:
  // The bytes are handed over, not copied.
  using CompleteCallback = std::function<void(std::string, const FragmentLocator&, uint16_t,
                                              const TrackComponentFetchResults&)>;

  DashFragmentBodyHandler(const FragmentLocator& locator, CompleteCallback onComplete,
                          FragmentLoader::FailureCallback onFailed,
                          std::shared_ptr<HlsSegmentKeys> keys = nullptr);

  void onHeaders(const Http::Request& request, const Http::HeaderMap& headers) override;
  void onComplete(const Http::Request& request, const Http::Response& response) override;
  void onBody(const Http::Request& request, const std::string& body) override;
  // A media segment in the clear whose boxes and samples are all in.
  bool bodyIsWhole(const std::string& received) const override;
  // The whole body handed over: kept as it is, not copied.
  void takeBody(const Http::Request& request, std::string&& body) override;

 private:
  Error publishEventMessage();
  // The clear bytes on to the loader.
  void deliver(const Http::Request& request, const Http::Response& response);

  FragmentLocator mLocator;
  std::shared_ptr<HlsSegmentKeys> mKeys;
  // A byte range asked for and the whole file answered: the range is cut
  // out of it.
  bool mWholeFileForRange = false;
  std::string mBytes;
  CompleteCallback mOnComplete;
  FragmentLoader::FailureCallback mOnFailed;
  TrackComponentFetchResults mFetchResults;
};

}  // namespace plenkor
