#include "formats/DashFragmentResponseHandler.h"

#include "core/Log.h"
#include "formats/CdnEventReporting.h"
#include "metrics/FragmentLoaderCompleteEvent.h"
#include "network/HttpFunctions.h"

#include <boost/function/function_base.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace plenkor {
namespace {

template <typename Callback, typename... Args>
void callHandlerCallback(const Callback& callback, Args&&... args) {
  if (!callback) throw boost::bad_function_call();
  callback(std::forward<Args>(args)...);
}

}  // namespace

DashFragmentResponseHandler::DashFragmentResponseHandler(const FragmentLocator& locator,
                                                         LoadedCallback onLoaded,
                                                         FailedCallback onFailed,
                                                         std::vector<FragmentLocator> locators,
                                                         PrefetchedCallback onPrefetched)
    : mLocator(locator),
      mLocators(std::move(locators)),
      mPosition(locator.rangeStart),
      mOnLoaded(std::move(onLoaded)),
      mOnFailed(std::move(onFailed)),
      mOnPrefetched(std::move(onPrefetched)) {
  if (!mLocators.empty()) mBuffer.reserve(static_cast<size_t>(requestedLength(mLocators.front())));
  mPeakCapacity = mBuffer.capacity();
}

void DashFragmentResponseHandler::onHeaders(const Http::Request& request,
                                            const Http::HeaderMap& headers) {
  mFetchResults.setCacheStatusFromHeaders(headers);
  mFetchResults.setCdnTypeFromUri(request.uri());
  if (answersWholeFile(headers)) {
    mPosition = 0;
    mRangeResponse = false;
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
  if (mRequestedDelivered && mCursor >= mLocators.size()) return;
  mBuffer.insert(mBuffer.end(), bytes.begin, bytes.end);
  const FragmentLocator& target = mRequestedDelivered ? mLocators[mCursor] : mLocator;
  if (mPosition < target.rangeStart) {
    const uint64_t skip = std::min<uint64_t>(target.rangeStart - mPosition, mBuffer.size());
    mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(skip));
    mPosition += skip;
  }
  const uint64_t length = requestedLength(target);
  if (mPosition == target.rangeStart && mBuffer.size() >= length) cutFragment(target, length);
}

void DashFragmentResponseHandler::cutFragment(const FragmentLocator& target, uint64_t length) {
  const auto end = mBuffer.begin() + static_cast<std::ptrdiff_t>(length);
  std::string bytes(mBuffer.begin(), end);
  mBuffer.erase(mBuffer.begin(), end);
  // Copied first: the callbacks must not see a target that the cursor moved past.
  const FragmentLocator cut = target;
  mPosition = cut.rangeEnd + 1;
  while (mCursor < mLocators.size() && mLocators[mCursor].rangeStart < mPosition) ++mCursor;
  if (!mRequestedDelivered) {
    mRequestedDelivered = true;
    callHandlerCallback(mOnLoaded, bytes, cut, uint16_t{200}, mFetchResults);
  } else {
    callHandlerCallback(mOnPrefetched, cut, bytes, mFetchResults);
  }
}

void DashFragmentResponseHandler::onComplete(const Http::Request& request,
                                             const Http::Response& response) {
  reportFragmentCdnEvent(TrackURI(mLocator.trackUri.toString()), response, mFetchResults);
  if (Http::isSuccess(response.statusCode, response.error)) {
    if (mRangeResponse) {
      ENGINE_LOG(info) << "Dash fragment successfully received for track uri "
                       << mLocator.trackUri.toString();
      const auto started = response.finishedAt - std::chrono::milliseconds(response.durationMs);
      FragmentLoaderCompleteEvent::publish(started, response.durationMs, response.bytesReceived);
      callHandlerCallback(mOnLoaded, std::string(mBuffer.begin(), mBuffer.end()), mLocator,
                  response.statusCode, mFetchResults);
      return;
    }
    // The file ended before the requested bytes were all in: a load that
    // was never answered would hang its caller.
    if (!mRequestedDelivered) {
      ENGINE_LOG(error) << "Dash fragment response for track uri " << mLocator.trackUri.toString()
                        << " ended before the requested bytes "
                        << mLocator.rangeStart << "-" << mLocator.rangeEnd;
      callHandlerCallback(mOnFailed, request, Error(Error::kPartialContentResponseFailed),
                  response.statusCode);
    }
    return;
  }
  logFailure(mLocator.trackUri, response);
  callHandlerCallback(mOnFailed, request, failureError(response), response.statusCode);
}

void DashFragmentResponseHandler::logFailure(const URI& trackUri,
                                             const Http::Response& response) {
  ENGINE_LOG(error) << "Dash fragment CDN request failed for track uri " << trackUri.toString()
                    << " with response "
                    << "[HTTP Status: " << response.statusCode
                    << ", Duration: " << response.durationMs
                    << ", BytesTx: " << response.bytesReceived << ", Error: " << response.error
                    << "]";
}

bool DashFragmentResponseHandler::answersWholeFile(const Http::HeaderMap& headers) {
  return headers.find("content-range") == headers.end();
}

uint64_t DashFragmentResponseHandler::requestedLength(const FragmentLocator& locator) {
  return locator.rangeEnd >= locator.rangeStart ? locator.rangeEnd - locator.rangeStart + 1 : 0;
}

Error DashFragmentResponseHandler::failureError(const Http::Response& response) {
  return response.error.isError() ? response.error : Http::fragmentErrorFromStatus(response.statusCode);
}

}  // namespace plenkor
