#include "formats/HLSFragmentResponseHandler.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "core/ThreadCheck.h"
#include "core/TrackURI.h"
#include "decode/Fragment.h"
#include "decode/FragmentBuilder.h"
#include "formats/FragmentResponse.h"
#include "formats/HlsSegmentKeys.h"
#include "network/HttpFunctions.h"
#include "network/LogRedaction.h"

#include <exception>
#include <utility>

namespace plenkor {

HLSFragmentResponseHandler::HLSFragmentResponseHandler(
    std::shared_ptr<FragmentBuilder> fragmentBuilder, const FragmentLocator& locator,
    FragmentLoader::SuccessCallback onLoaded, FragmentLoader::FailureCallback onFailed,
    std::shared_ptr<HlsSegmentKeys> keys)
    : mKeys(std::move(keys)),
      mFragmentBuilder(std::move(fragmentBuilder)),
      mLocator(locator),
      mOnLoaded(std::move(onLoaded)),
      mOnFailed(std::move(onFailed)) {}

HLSFragmentResponseHandler::~HLSFragmentResponseHandler() = default;

std::string HLSFragmentResponseHandler::loggableTrack() const {
  return Http::loggableUrl(mLocator.trackUri.toString());
}

void HLSFragmentResponseHandler::onHeaders(const Http::Request& request,
                                           const Http::HeaderMap& headers) {
  const auto type = headers.find("Content-Type");
  mContentType = type == headers.end() ? std::string("none") : type->second;
  mWholeFileForRange = mLocator.rangeEnd != 0 && FragmentResponse::answersWholeFile(headers);
  FragmentResponse::noteSource(mFetchResults, request, headers);
}

void HLSFragmentResponseHandler::onBody(const Http::Request& /*request*/, const std::string& body) {
  // Judged with the completion: a failed response's body is never media.
  mBody = body;
}

void HLSFragmentResponseHandler::onComplete(const Http::Request& request,
                                            const Http::Response& response) {
  FragmentResponse::reportCdnEvent(mLocator, response, mFetchResults);
  if (!Http::isSuccess(response.statusCode, response.error)) {
    mBody.clear();
    // No blank before "with": the line reads as it always has. Informational:
    // the segment is loaded again or passed over, or the reader fails the
    // track, and tells so.
    ENGINE_LOG(info) << "HLS Fragment CDN request failed for track uri " << loggableTrack()
                     << "with response " << Http::responseSummary(response);
    mOnFailed(request, FragmentResponse::failureError(response), response.statusCode);
    return;
  }
  // The HTTP worker never demuxes.
  Dispatcher::post(Dispatcher::kIOThread, [self = shared_from_this(), request, response] {
    self->deliver(request, response);
  });
}

void HLSFragmentResponseHandler::deliver(const Http::Request& request,
                                         const Http::Response& response) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, "HLS fragment parsing must happen on the IO thread");
  // The segment is judged by its bytes: servers label media with all kinds
  // of Content-Type, or none.
  if (!mWholeFileForRange || cutRequestedRange(request, response.statusCode))
    buildFragment(request);
  FragmentResponse::reportSuccess("HLS", loggableTrack(), response);
}

bool HLSFragmentResponseHandler::cutRequestedRange(const Http::Request& request, uint16_t status) {
  if (!FragmentResponse::cutRangeFromWholeFile(mLocator, mBody)) {
    // A whole answer that does not hold the bytes (a page instead of the
    // file) is no segment at all.
    ENGINE_LOG(info) << "HLS fragment response for track uri " << loggableTrack()
                     << " ended before the requested bytes " << mLocator.rangeStart << "-"
                     << mLocator.rangeEnd;
    mBody.clear();
    mOnFailed(request, Error(Error::kFragmentRequestFailed), status);
    return false;
  }
  return true;
}

void HLSFragmentResponseHandler::decryptAndBuild(const Http::Request& request,
                                                 const std::string& key) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, "HLS fragment parsing must happen on the IO thread");
  if (!decryptAes128Segment(key, mLocator.keyIv, mBody)) {
    mBody.clear();
    ENGINE_LOG(error) << "HLS fragment #" << mLocator.index << " of track uri " << loggableTrack()
                      << " could not be decrypted with its AES-128 key";
    mOnFailed(request, Error(Error::kDRMDecryptionFailed), 200);
    return;
  }
  buildFragment(request);
}

void HLSFragmentResponseHandler::buildFragment(const Http::Request& request) {
  if (!mLocator.keyUri.isEmpty() && !mKeyAsked) {
    mKeyAsked = true;
    if (!mKeys) {
      mBody.clear();
      ENGINE_LOG(error) << "HLS fragment #" << mLocator.index << " of track uri " << loggableTrack()
                        << " is encrypted, and its loader has no keys";
      mOnFailed(request, Error(Error::kDRMDecryptionFailed), 200);
      return;
    }
    mKeys->get(mLocator.keyUri, mLocator.trackUri,
               [self = shared_from_this(), request](const Error& error, uint16_t status,
                                                    const std::string& key) {
                 if (error.isError()) {
                   self->mBody.clear();
                   self->mOnFailed(request, error, status);
                   return;
                 }
                 Dispatcher::post(Dispatcher::kIOThread,
                                  [self, request, key] { self->decryptAndBuild(request, key); });
               });
    return;
  }
  const std::string body = std::move(mBody);
  mBody.clear();
  Fragment::Ptr fragment;
  try {
    fragment = mFragmentBuilder->parseFragment(body, mLocator, nullptr);
  } catch (const std::exception& e) {
    // Outside bytes must not end a load without its callback.
    ENGINE_LOG(error) << "HLS fragment of track uri " << loggableTrack()
                      << " could not be parsed: " << e.what();
  }
  if (!fragment) {
    // The cause a host's log needs: what the server called the answer. The
    // segment is loaded again, or passed over, by the controller.
    ENGINE_LOG(info) << "HLS fragment response for track uri " << loggableTrack()
                     << " is not media that can be played (Content-Type: "
                     << Masked::body(mContentType) << ")";
    mOnFailed(request, Error(Error::kFragmentBuilderFailed), 200);
    return;
  }
  if (fragment->getError().isError()) {
    mOnFailed(request, fragment->getError(), 200);
    return;
  }
  fragment->setFetchResults(mFetchResults);
  mOnLoaded(request, fragment);
}

}  // namespace plenkor
