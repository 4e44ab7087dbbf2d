// Receives one HLS segment response. The headers tell whether the body is
// media and where it was served from; on a successful media response the
// body goes to the IO pool, where the builder makes the fragment. Every
// response ends in exactly one of the two callbacks: a body that is not
// media, or comes with a failed status, is never parsed.
//
// The HTTP layer calls onHeaders, onBody and onComplete one after another on
// the thread that completes the request.
#pragma once

#include "decode/FragmentLocator.h"
#include "formats/FragmentLoader.h"
#include "metrics/TrackComponentFetchResults.h"
#include "network/ResponseBodyHandler.h"

#include <memory>
#include <string>

namespace plenkor {

class FragmentBuilder;
class HlsSegmentKeys;

class HLSFragmentResponseHandler : public Http::ResponseBodyHandler,
                                   public std::enable_shared_from_this<HLSFragmentResponseHandler> {
 public:
  // `keys` opens AES-128 segments (a locator with a key URI); a loader
  // without one fails them.
  HLSFragmentResponseHandler(std::shared_ptr<FragmentBuilder> fragmentBuilder,
                             const FragmentLocator& locator,
                             FragmentLoader::SuccessCallback onLoaded,
                             FragmentLoader::FailureCallback onFailed,
                             std::shared_ptr<HlsSegmentKeys> keys = nullptr);
  ~HLSFragmentResponseHandler() override;

  void onHeaders(const Http::Request& request, const Http::HeaderMap& headers) override;
  void onComplete(const Http::Request& request, const Http::Response& response) override;
  void onBody(const Http::Request& request, const std::string& body) override;

 private:
  // IO pool: the one callback of a successful response, then its log line
  // and the loader's completion event.
  void deliver(const Http::Request& request, const Http::Response& response);
  void buildFragment(const Http::Request& request);
  // IO pool: the segment opened with its key, then built.
  void decryptAndBuild(const Http::Request& request, const std::string& key);
  // A byte range answered with the whole file: its requested bytes are cut
  // out of the body. False (reported) when the file ends before them.
  bool cutRequestedRange(const Http::Request& request, uint16_t status);
  std::string loggableTrack() const;

  std::shared_ptr<HlsSegmentKeys> mKeys;
  std::shared_ptr<FragmentBuilder> mFragmentBuilder;
  FragmentLocator mLocator;
  FragmentLoader::SuccessCallback mOnLoaded;
  FragmentLoader::FailureCallback mOnFailed;
  TrackComponentFetchResults mFetchResults;
  // The locator names a byte range and the answer holds the whole file.
  bool mWholeFileForRange = false;
  // The key of an encrypted segment has been asked for.
  bool mKeyAsked = false;
  std::string mBody;
  // Named in the failure of an answer that is not media; never judged.
  std::string mContentType;
};

}  // namespace plenkor
