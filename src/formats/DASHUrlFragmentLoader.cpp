/*
 * Loads DASH fragments, and HLS ones with AES-128 keys, by one request each and hands their bytes
 * to the base loader on the IO thread. load() creates a handler per request, which gathers the
 * body and, once the response is complete, cuts out the range if the server sent the whole file,
 * decrypts if there is a key, publishes an event message if there is one, and only then delivers.
 * A failure at any of these steps goes to the failure callback instead. The handler owns the bytes
 * until delivery and must itself be owned by a shared pointer.
 */
#include "formats/DASHUrlFragmentLoader.h"

#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "decode/FragmentBuilder.h"
#include "formats/DASHFragmentEventMessageEvent.h"
#include "formats/EventMessageParser.h"
#include "formats/FragmentResponse.h"
#include "formats/HlsSegmentKeys.h"
#include "formats/MediaRequest.h"
#include "formats/PeriodFragmentBuilder.h"
#include "formats/WholeMediaSegment.h"
#include "network/HttpFunctions.h"
#include "network/RequestFront.h"

#include <boost/function/function_base.hpp>

#include <cstdint>
#include <utility>

namespace plenkor {

DASHUrlFragmentLoader::DASHUrlFragmentLoader(const DrmSessions& drmSessions,
                                             std::shared_ptr<HlsSegmentKeys> keys)
    : DASHFragmentLoader(drmSessions), mKeys(std::move(keys)) {}

DASHUrlFragmentLoader::~DASHUrlFragmentLoader() = default;

bool DASHUrlFragmentLoader::isUrlAddressed() const { return true; }

Http::Request DASHUrlFragmentLoader::load(const FragmentLocator& locator, SuccessCallback onLoaded,
                                          FailureCallback onFailed,
                                          std::unique_ptr<Http::RetryPolicy> retryPolicy) {
  Http::Request request = createMediaRequest(locator);
  // The controller or the reader tells what a failed segment becomes.
  request.setFailureToldByCaller();
  // The request holds the loader weakly: once the loader is gone, a finished download is dropped
  // without a callback, while a failure still reaches onFailed.
  std::weak_ptr<DASHFragmentLoader> weakSelf = shared_from_this();
  // Bound to the IO thread because the handler completes on the transport's side. onFailed is
  // passed on unbound and runs wherever the handler fails.
  DashFragmentBodyHandler::CompleteCallback onComplete = Dispatcher::bindCallback(
      Dispatcher::kIOThread, [weakSelf, request, onLoaded, onFailed](
                                 std::string bytes, const FragmentLocator& loaded, uint16_t status,
                                 const TrackComponentFetchResults& results) {
        if (auto loader = weakSelf.lock()) {
          loader->onFragmentDownloaded(request, bytes, loaded, status, results, onLoaded, onFailed);
        }
      });
  auto handler =
      std::make_shared<DashFragmentBodyHandler>(locator, std::move(onComplete), onFailed, mKeys);
  // The caller's retry policy is used as given and belongs to the request from here on.
  Http::get(request, std::static_pointer_cast<Http::ResponseBodyHandler>(handler),
            Http::kRequestIdHeader, std::move(retryPolicy));
  return request;
}

void DASHUrlFragmentLoader::onInitSegmentLoaded(const FragmentLocator& locator,
                                                const std::string& bytes, uint32_t /*bandwidth*/,
                                                const std::shared_ptr<GaplessInfo>& gaplessInfo) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kIOThread, kLoadingThreadMessage);
  ENGINE_LOG(info) << "Successfully loaded init segment for: track " << locator.trackUri
                   << " , quality index " << locator.representationIndex;
  // A negative index would wrap to a huge quality number in the cast below.
  if (locator.representationIndex < 0) return;
  // A Period of its own encode: its timeline starts where the Period does.
  std::shared_ptr<FragmentBuilder> builder =
      locator.initialization == 0 ? makeFragmentBuilder()
                                  : std::make_shared<PeriodFragmentBuilder>(locator.startTimeMs);
  // The initialization number goes along with the quality, so the info of a later Period is told
  // apart from that of number 0.
  addFragmentInfo(static_cast<uint32_t>(locator.representationIndex),
                  DASHFragmentInfo{bytes, std::move(builder), gaplessInfo}, locator.initialization);
}

DashFragmentBodyHandler::DashFragmentBodyHandler(const FragmentLocator& locator,
                                                 CompleteCallback onComplete,
                                                 FragmentLoader::FailureCallback onFailed,
                                                 std::shared_ptr<HlsSegmentKeys> keys)
    : mLocator(locator),
      mKeys(std::move(keys)),
      mOnComplete(std::move(onComplete)),
      mOnFailed(std::move(onFailed)) {}

void DashFragmentBodyHandler::onHeaders(const Http::Request& request,
                                        const Http::HeaderMap& headers) {
  FragmentResponse::noteSource(mFetchResults, request, headers);
  // A rangeEnd of 0 means that no range was asked for, so a full answer is then the expected one
  // and nothing is cut.
  mWholeFileForRange = mLocator.rangeEnd != 0 && FragmentResponse::answersWholeFile(headers);
  const auto silent = headers.find("x-tvn-dash-silent-chunk");
  if (silent != headers.end() && silent->second == "true") {
    // The header is only logged: a silent chunk takes the same way through onComplete() as other
    // fragments.
    ENGINE_LOG(debug) << "Received a silent chunk. Fragment: #" << mLocator.index;
  }
}

// Tells from the bytes received so far whether the segment is already complete. The two cheap
// conditions come first, so the bytes are not examined when the answer could not be relied on.
bool DashFragmentBodyHandler::bodyIsWhole(const std::string& received) const {
  // A whole file answered for a range holds more than the segment; an
  // encrypted segment cannot be read before it is opened.
  return !mWholeFileForRange && mLocator.keyUri.isEmpty() &&
         WholeMediaSegment::holdsWholeSegment(reinterpret_cast<const uint8_t*>(received.data()),
                                              received.size());
}

void DashFragmentBodyHandler::onBody(const Http::Request& /*request*/, const std::string& body) {
  mBytes += body;
}

void DashFragmentBodyHandler::takeBody(const Http::Request& request, std::string&& body) {
  // Bytes received earlier must not be overwritten, so a later body is appended by copy. Only a
  // first body can take over the buffer and spare that copy.
  if (!mBytes.empty()) {
    onBody(request, body);
    return;
  }
  mBytes = std::move(body);
}

void DashFragmentBodyHandler::onComplete(const Http::Request& request,
                                         const Http::Response& response) {
  // Reported before the outcome is looked at, so failed responses are covered as well.
  FragmentResponse::reportCdnEvent(mLocator, response, mFetchResults);
  // Both callbacks are required before the outcome is known, so even a successful response throws
  // when onFailed is empty.
  if (!mOnFailed || !mOnComplete) throw boost::bad_function_call();
  if (!Http::isSuccess(response.statusCode, response.error)) {
    FragmentResponse::logDashFailure(mLocator.trackUri, response);
    mOnFailed(request, FragmentResponse::failureError(response), response.statusCode);
    return;
  }
  // Cutting has to come before decryption, because the range counts bytes of the file as it is
  // stored. For bytes 100-199, what goes on is those 100 bytes and not the file from its start.
  if (mWholeFileForRange && !FragmentResponse::cutRangeFromWholeFile(mLocator, mBytes)) {
    ENGINE_LOG(error) << "Dash fragment #" << mLocator.index << " for track " << mLocator.trackUri
                      << " ended before the requested bytes " << mLocator.rangeStart << "-"
                      << mLocator.rangeEnd;
    mOnFailed(request, Error(Error::kPartialContentResponseFailed), response.statusCode);
    return;
  }
  if (!mLocator.keyUri.isEmpty()) {
    // The answer may come after this method has returned, so the callback holds the handler by
    // shared pointer and the request and response by copy. mBytes is given away here and filled
    // again with the clear bytes before deliver() runs.
    openAes128Segment(mKeys, mLocator, std::move(mBytes),
                      "HLS fragment #" + std::to_string(mLocator.index),
                      [self = shared_from_this(), request, response](
                          const Error& error, uint16_t status, std::string clear) {
                        if (error.isError()) {
                          // Passes the status reported by the opening step, which need not be that
                          // of the segment's own response.
                          self->mOnFailed(request, error, status);
                          return;
                        }
                        self->mBytes = std::move(clear);
                        self->deliver(request, response);
                      });
    return;
  }
  deliver(request, response);
}

// The common end of the plain and the decrypted path; mBytes must hold clear bytes by now. It runs
// once per handler, since the last line moves them out.
void DashFragmentBodyHandler::deliver(const Http::Request& request,
                                      const Http::Response& response) {
  // Done ahead of the success report, so a malformed fragment ends in onFailed alone, with the
  // status of a response that did succeed.
  const Error malformed = publishEventMessage();
  if (malformed.isError()) {
    // Loaded again, or passed over, by the controller, which tells the outcome.
    ENGINE_LOG(info) << " Malformed fragment received for track: " << mLocator.trackUri
                     << " from url: " << request.uri();
    mOnFailed(request, malformed, response.statusCode);
    return;
  }
  FragmentResponse::reportSuccess("Dash", mLocator.trackUri.toString(), response);
  mOnComplete(std::move(mBytes), mLocator, response.statusCode, mFetchResults);
}

Error DashFragmentBodyHandler::publishEventMessage() {
  EventMessageParser parser(mBytes);
  const Error error = parser.parse();
  if (error.isError()) return error;
  // Having no event message is normal and counts as success. A parse error has returned before
  // this, so nothing is published from a malformed fragment.
  if (const auto message = parser.getEventMessage()) {
    DASHFragmentEventMessageEvent::publish(*message, mLocator.index);
  }
  return Error(Error::kNoError);
}

}  // namespace plenkor
