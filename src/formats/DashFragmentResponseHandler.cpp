#include "formats/DashFragmentResponseHandler.h"

#include "core/Log.h"
#include "core/Masked.h"
#include "formats/FragmentResponse.h"
#include "network/HttpFunctions.h"

#include <boost/function/function_base.hpp>

#include <algorithm>
#include <utility>

namespace plenkor {
namespace {

template <typename Callback, typename... Args>
void callHandlerCallback(const Callback& callback, Args&&... args) {
  if (!callback) throw boost::bad_function_call();
  callback(std::forward<Args>(args)...);
}

}  // namespace

DashFragmentResponseHandler::DashFragmentResponseHandler(
    const FragmentLocator& locator, LoadedCallback onLoaded, FailedCallback onFailed,
    std::shared_ptr<const FragmentList> locators, PrefetchedCallback onPrefetched)
    : mLocator(locator),
      mLocators(locators ? std::move(locators) : std::make_shared<const FragmentList>()),
      mPosition(locator.rangeStart),
      mOnLoaded(std::move(onLoaded)),
      mOnFailed(std::move(onFailed)),
      mOnPrefetched(std::move(onPrefetched)) {
  if (!mLocators->empty()) {
    mBuffer.reserve(static_cast<size_t>(FragmentResponse::requestedLength(mLocators->front())));
  }
  mPeakCapacity = mBuffer.capacity();
}

void DashFragmentResponseHandler::onHeaders(const Http::Request& request,
                                            const Http::HeaderMap& headers) {
  FragmentResponse::noteSource(mFetchResults, request, headers);
  if (FragmentResponse::answersWholeFile(headers)) {
    mPosition = 0;
    mRangeResponse = false;
    return;
  }
  if (!FragmentResponse::answersRangeAsked(headers, mLocator)) {
    const auto range = headers.find("content-range");
    // The byte counts a server states hold nothing secret, and the record needs
    // the wrong value itself: shown unmasked.
    ENGINE_LOG(info) << "Dash fragment response for track uri " << mLocator.trackUri
                     << " answered the range " << unmasked(range->second) << " instead of bytes "
                     << mLocator.rangeStart << "-" << mLocator.rangeEnd;
    mWrongRange = true;
  }
}

void DashFragmentResponseHandler::onBodyStart(const Http::Request& /*request*/) {
  mBuffer.clear();
  mPosition = mRangeResponse ? mLocator.rangeStart : 0;
}

void DashFragmentResponseHandler::onData(const Http::Request& /*request*/,
                                         const Http::ByteRange& bytes) {
  if (mRangeResponse) {
    mBuffer.insert(mBuffer.end(), bytes.begin, bytes.end);
  } else {
    cutFromStream(bytes);
  }
  mPeakCapacity = std::max(mPeakCapacity, mBuffer.capacity());
}

void DashFragmentResponseHandler::cutFromStream(const Http::ByteRange& bytes) {
  // The requested bytes are cut even when the representation lists no
  // fragments; after them, only the listed fragments are.
  if (mRequestedDelivered && mCursor >= mLocators->size()) return;
  mBuffer.insert(mBuffer.end(), bytes.begin, bytes.end);
  // How many fragments one chunk completes depends on how the transport
  // grouped the bytes: every fragment that is whole is cut now, or those
  // still buffered when the body ends would never be handed over.
  while (!mRequestedDelivered || mCursor < mLocators->size()) {
    const FragmentLocator target = mRequestedDelivered ? (*mLocators)[mCursor] : mLocator;
    if (mPosition < target.rangeStart) {
      const uint64_t skip = std::min<uint64_t>(target.rangeStart - mPosition, mBuffer.size());
      mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(skip));
      mPosition += skip;
    }
    const uint64_t length = FragmentResponse::requestedLength(target);
    if (mPosition != target.rangeStart || mBuffer.size() < length) return;
    const bool requestedBefore = mRequestedDelivered;
    const uint32_t cursorBefore = mCursor;
    cutFragment(target, length);
    // A listed range that ends before it starts moves nothing on: it is
    // cut no more than once per chunk instead of for ever.
    if (requestedBefore && mCursor == cursorBefore) return;
  }
}

void DashFragmentResponseHandler::cutFragment(const FragmentLocator& target, uint64_t length) {
  const auto end = mBuffer.begin() + static_cast<std::ptrdiff_t>(length);
  std::string bytes(mBuffer.begin(), end);
  mBuffer.erase(mBuffer.begin(), end);
  // Copied first: the callbacks must not see a target that the cursor moved past.
  const FragmentLocator cut = target;
  mPosition = cut.rangeEnd + 1;
  // The ranges alone are looked at: a list of a long track is long.
  while (mCursor < mLocators->size() && mLocators->rangeStart(mCursor) < mPosition) ++mCursor;
  if (!mRequestedDelivered) {
    mRequestedDelivered = true;
    callHandlerCallback(mOnLoaded, bytes, cut, uint16_t{200}, mFetchResults);
  } else {
    callHandlerCallback(mOnPrefetched, cut, bytes, mFetchResults);
  }
}

void DashFragmentResponseHandler::onComplete(const Http::Request& request,
                                             const Http::Response& response) {
  FragmentResponse::reportCdnEvent(mLocator, response, mFetchResults);
  if (Http::isSuccess(response.statusCode, response.error)) {
    if (mRangeResponse) {
      // Bytes other than those asked for are not the fragment. Fewer are a
      // fragment that never arrived whole, as from a file too short to hold
      // it: a bad segment, passed over as one broken off is.
      const bool tooShort =
          mLocator.rangeEnd != 0 && mBuffer.size() < FragmentResponse::requestedLength(mLocator);
      if (mWrongRange) {
        callHandlerCallback(mOnFailed, request, Error(Error::kFragmentRequestFailed),
                            response.statusCode);
        return;
      }
      if (tooShort) {
        ENGINE_LOG(info) << "Dash fragment response for track uri " << mLocator.trackUri << " held "
                         << mBuffer.size() << " bytes of the requested " << mLocator.rangeStart
                         << "-" << mLocator.rangeEnd;
        callHandlerCallback(mOnFailed, request, Error(Error::kPartialContentResponseFailed),
                            response.statusCode);
        return;
      }
      FragmentResponse::reportSuccess("Dash", mLocator.trackUri.toString(), response);
      callHandlerCallback(mOnLoaded, std::string(mBuffer.begin(), mBuffer.end()), mLocator,
                          response.statusCode, mFetchResults);
      return;
    }
    // The file ended before the requested bytes were all in: a load that
    // was never answered would hang its caller.
    // A whole answer that does not hold them (a page instead of the file)
    // is no fragment at all.
    if (!mRequestedDelivered) {
      ENGINE_LOG(info) << "Dash fragment response for track uri " << mLocator.trackUri
                       << " ended before the requested bytes " << mLocator.rangeStart << "-"
                       << mLocator.rangeEnd;
      callHandlerCallback(mOnFailed, request, Error(Error::kFragmentRequestFailed),
                          response.statusCode);
    }
    return;
  }
  FragmentResponse::logDashFailure(mLocator.trackUri, response);
  callHandlerCallback(mOnFailed, request, FragmentResponse::failureError(response),
                      response.statusCode);
}

}  // namespace plenkor
