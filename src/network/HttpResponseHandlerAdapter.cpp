#include "network/HttpResponseHandlerAdapter.h"

#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "network/HttpFunctions.h"
#include "network/InternalTimeoutReporter.h"
#include "network/LogRedaction.h"
#include "network/NetworkRestoredEvent.h"
#include "network/RequestId.h"
#include "network/ResumeRange.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <algorithm>
#include <optional>

namespace plenkor {
namespace Http {

namespace {

Error errorForFailureName(const std::string& name) {
  Error error(Error::kNetworkRequestFailed);
  if (name == HttpResponseHandlerWrapper::TIMEOUT) {
    reportInternalTimeout();
    error.setNetworkError(Error::NetworkError::kTimeout);
  } else if (name == HttpResponseHandlerWrapper::CONNECTIONLOST) {
    ENGINE_LOG(error) << "Http connectionLost";
    error.setNetworkError(Error::NetworkError::kConnectionLost);
  } else if (name == HttpResponseHandlerWrapper::CANCELLED) {
    error = Error(Error::kNetworkRequestCancelled);
    error.setNetworkError(Error::NetworkError::kCancelled);
  } else if (name == HttpResponseHandlerWrapper::BADURL) {
    error.setNetworkError(Error::NetworkError::kBadUrl);
  } else if (name == HttpResponseHandlerWrapper::UNKNOWNHOST) {
    error.setNetworkError(Error::NetworkError::kHostNotResolved);
  }
  return error;
}

bool isOtherSuccess(int32_t status) { return status >= 200 && status <= 299 && status != 206; }

}  // namespace

HttpResponseHandlerAdapter::HttpResponseHandlerAdapter(
    const std::shared_ptr<HttpClient>& client, HttpMethod method, const Request& request,
    const std::shared_ptr<ResponseHandler>& handler, std::unique_ptr<RetryPolicy> policy,
    const Clock& clock, const std::string& requestIdHeaderName)
    : mClient(client),
      mRequest(request),
      mMethod(method),
      mRequestIdHeaderName(requestIdHeaderName),
      mHandler(handler),
      mPolicy(std::move(policy)),
      mClock(clock),
      mStartTime(clock.monotonic()),
      mResumption(std::chrono::seconds(settings::kNetworkTimeoutSeconds.get())) {}

HttpResponseHandlerAdapter::~HttpResponseHandlerAdapter() = default;

HttpRequest HttpResponseHandlerAdapter::buildHttpRequest(const Request& request, HttpMethod method,
                                                         const std::string& requestIdHeaderName) {
  HttpRequest record;
  record.url = request.uri().toString();
  record.method = method;
  for (const auto& header : request.headers())
    record.headers[header.first].push_back(header.second);
  record.headers[requestIdHeaderName].push_back(newRequestIdText());
  record.body.assign(request.body().begin(), request.body().end());
  record.requestId = toString(request.id());
  return record;
}

void HttpResponseHandlerAdapter::onStatusCode(int status) {
  if (mResumed && !isDownload()) {
    // The caller holds the first answer's status and headers; the rest only
    // goes on in its body.
    mResumedStatus = status;
    return;
  }
  if (!mResumed) mResumption.bodyRestarted();
  mStatus = status;
  if (status == 206) mPartial = true;
  mHandler->onStatus(mRequest, static_cast<uint16_t>(status));
}

void HttpResponseHandlerAdapter::onHeaders(
    const std::unordered_map<std::string, std::vector<std::string>>& headers) {
  HeaderMap map;
  for (const auto& entry : headers) {
    for (const std::string& value : entry.second) map.emplace(entry.first, value);
  }
  if (mResumed && !isDownload()) {
    const std::optional<uint64_t> passOver = BodyResumption::restOffset(
        mResumedStatus, map, mAskedRange, mStatus, mResponseHeaders, mResumption.deliveredBytes(),
        loggableUrl(mRequest.uri().toString()));
    mRestConfirmed = passOver.has_value();
    mPassOver = passOver.value_or(0);
    return;
  }
  mHandler->onHeaders(mRequest, map);
  mResponseHeaders = std::move(map);
}

void HttpResponseHandlerAdapter::onBodyStart() {
  if (mBytesReceived == 0) mHandler->onBodyStart(mRequest);
}

void HttpResponseHandlerAdapter::onData(const uint8_t* const& data, int length) {
  if (length <= 0) {
    if (length < 0)
      ENGINE_LOG(warning) << "Ignoring an HTTP data chunk of invalid length " << length;
    return;
  }
  if (isDownload()) {
    // A resumed download takes only the rest it asked for, and no download
    // takes an error page as data.
    if (mResumed && mStatus != 206) return;
    if (mStatus < 200 || mStatus > 299) return;
  } else if (mResumed && !mRestConfirmed) {
    // Not the rest of the body the caller holds. Its status stays the first
    // answer's, which may be a 200: only the resumed answer's own headers
    // say whether these bytes go on from where the body stopped.
    return;
  } else if (mResumed && mPassOver > 0) {
    const uint64_t held = std::min<uint64_t>(mPassOver, static_cast<uint64_t>(length));
    mPassOver -= held;
    if (held == static_cast<uint64_t>(length)) return;
    const uint8_t* const rest = data + held;
    onData(rest, length - static_cast<int>(held));
    return;
  }
  mBytesReceived += static_cast<uint64_t>(length);
  if (!isDownload()) mResumption.delivered(static_cast<uint64_t>(length), mClock.monotonic());
  mHandler->onData(mRequest, ByteRange{data, data + length});
}

void HttpResponseHandlerAdapter::onFinished() {
  if (isDownload()) {
    finishDownload();
  } else {
    finishRequest();
  }
}

void HttpResponseHandlerAdapter::onError(const std::string& name) {
  mError = errorForFailureName(name);
  ENGINE_LOG(error) << "HTTP request to " << loggableUrl(mRequest.uri().toString())
                    << " failed, Status Code: " << mStatus << ", Error description: " << name
                    << " zarnel error: " << mError;
  onFinished();
}

int HttpResponseHandlerAdapter::bodyDataBufferSize() { return getBodyDataBufferSize(); }

void HttpResponseHandlerAdapter::requestCancel() {
  mCancelRequested.store(true);
  mRequest.markCancelled();
  std::weak_ptr<HttpResponseHandlerAdapter> weak = weak_from_this();
  // On the pool of the retry timer, so that the two never run at once.
  Dispatcher::post(Dispatcher::kIOThread, [weak] {
    if (auto self = weak.lock()) self->stopWaitingRetry();
  });
}

void HttpResponseHandlerAdapter::stopWaitingRetry() {
  const int32_t id = mRetryTaskId.exchange(-1);
  if (id < 0 || !Dispatcher::cancelDelayed(Dispatcher::kIOThread, id)) return;
  mError = Error(Error::kNetworkRequestCancelled);
  mError.setNetworkError(Error::NetworkError::kCancelled);
  complete();
}

void HttpResponseHandlerAdapter::finishRequest() {
  if (mError == Error::kNetworkRequestCancelled) {
    complete();
    return;
  }
  // Only a broken body decides that the next attempt asks for the rest.
  const bool resumed = mResumed;
  mResumed = false;
  // Whether this attempt was answered with its body, so that a failure broke
  // it off; a re-ask lost before any answer came is judged by the policy.
  const bool bodyStarted = resumed ? mRestConfirmed : mStatus >= 200 && mStatus <= 299;
  const bool lostBeforeAnswer = resumed && mError.isError() && mResumedStatus == 0;
  if (resumed && !mRestConfirmed && !lostBeforeAnswer) {
    // What came is not shown to be the rest; whatever ended the attempt, the
    // body the caller holds cannot be completed.
    mError = Error(Error::kPartialContentResponseFailed);
  } else if (mError.isError() && bodyStarted &&
             BodyResumption::breaksBodyOff(mError.getNetworkError()) &&
             mHandler->bodyIsWhole(mRequest)) {
    // The host gave the answer up at a silence after a body whole in
    // itself: no re-ask would bring what its announced length promised.
    mResumption.tellWholeAtSilence(loggableUrl(mRequest.uri().toString()));
    mError = Error(Error::kNoError);
  } else if (mError.isError() && bodyStarted &&
             BodyResumption::breaksBodyOff(mError.getNetworkError())) {
    if (afterBrokenBody() == BodyResumption::Next::kGiveUp) {
      const Error::NetworkError kind = mError.getNetworkError();
      mError = Error(Error::kPartialContentResponseFailed);
      mError.setNetworkError(kind);
    }
  } else if (mError.isError() && resumed) {
    // The re-ask failed on its way out: the policy judges the failure, and
    // a retry still asks for the rest.
    mResumed = true;
  } else if (mError.isError() && mPartial) {
    mError = Error(Error::kPartialContentResponseFailed);
  } else if (!mError.isError() && mPolicy->retriesOnNetworkFailure()) {
    NetworkRestoredEvent::publish();
  }
  mPolicy->adjustForError(mPolicy, mError);
  if (!mPolicy->shouldRetry(mError, static_cast<uint16_t>(mStatus))) {
    mPolicy->onGiveUp();
    complete();
    return;
  }
  retry(mResumed);
}

BodyResumption::Next HttpResponseHandlerAdapter::afterBrokenBody() {
  const BodyResumption::Next next = mResumption.afterBrokenBody(
      mError.getNetworkError(), mClock.monotonic(), loggableUrl(mRequest.uri().toString()));
  // Only a GET asks for a range of the same answer; any other method is sent
  // again whole, its body started afresh.
  mResumed = next == BodyResumption::Next::kResume && mMethod == kGet;
  return next;
}

void HttpResponseHandlerAdapter::finishDownload() {
  ENGINE_LOG(info) << "Handling finished download request";
  const uint16_t status = static_cast<uint16_t>(mStatus);
  if (mError == Error::kNetworkRequestCancelled || mPolicy->shouldAbort(mError, status)) {
    complete();
    return;
  }
  if (!mError.isError() && mResumed && isOtherSuccess(mStatus)) {
    // The server ignored the range and sent everything again; what the
    // handler holds must not get a second copy appended.
    ENGINE_LOG(warning) << "Resumed download from " << loggableUrl(mRequest.uri().toString())
                        << " answered status " << mStatus << " instead of 206; not appending";
    mError = Error(Error::kPartialContentResponseFailed);
  }
  if (mError.isError()) {
    mPolicy->adjustForError(mPolicy, mError);
  } else if (mPolicy->retriesOnNetworkFailure()) {
    NetworkRestoredEvent::publish();
  }
  if (!mPolicy->shouldRetry(mError, status)) {
    complete();
    return;
  }
  retry(true);
}

void HttpResponseHandlerAdapter::retry(bool resume) {
  std::shared_ptr<HttpClient> client = mClient.lock();
  if (!client) {
    ENGINE_LOG(warning) << "Failed to retry request. The HTTP client is shutdown.";
    complete();
    return;
  }
  const int64_t delayMs = mPolicy->retryDelayMs(mResponseHeaders);
  if (delayMs < 0) {
    complete();
    return;
  }
  mError = Error(Error::kNoError);
  mResumedStatus = 0;
  mRestConfirmed = false;
  mPassOver = 0;
  if (resume && !isDownload()) {
    // A broken body goes on where it stopped; the caller keeps the first
    // answer's status, headers and bytes.
  } else if (resume) {
    mResumed = mBytesReceived > 0;
  } else {
    mStartTime = mClock.monotonic();
    mBytesReceived = 0;
    mStatus = 0;
    mPartial = false;
    mResponseHeaders.clear();
  }
  HttpRequest next = buildHttpRequest(mRequest, mMethod, mRequestIdHeaderName);
  if (mResumed) {
    auto range = next.headers.find("Range");
    const bool hasRange = range != next.headers.end() && !range->second.empty();
    const uint64_t received = isDownload() ? mBytesReceived : mResumption.deliveredBytes();
    const std::string value = resumedRange(hasRange ? &range->second.front() : nullptr, received);
    next.headers["Range"] = {value};
    mAskedRange = value;
  }
  mResumption.attemptSent(mResumed && !isDownload());
  std::shared_ptr<HttpResponseHandlerAdapter> self = shared_from_this();
  const int32_t id = Dispatcher::postDelayed(
      Dispatcher::kIOThread, [self, client, next] { self->sendRetry(client, next); },
      boost::posix_time::milliseconds(delayMs));
  mRetryTaskId.store(id);
  if (id < 0) {
    ENGINE_LOG(error) << "Could not schedule the retry of the HTTP request to "
                      << loggableUrl(mRequest.uri().toString());
    complete();
    return;
  }
  ENGINE_LOG(info) << "Retrying request to " << loggableUrl(mRequest.uri().toString()) << " in "
                   << delayMs << " ms"
                   << ", request unique id is: " << toString(mRequest.id());
}

void HttpResponseHandlerAdapter::sendRetry(const std::shared_ptr<HttpClient>& client,
                                           const HttpRequest& next) {
  mRetryTaskId.store(-1);
  if (mCancelRequested.load()) {
    mError = Error(Error::kNetworkRequestCancelled);
    mError.setNetworkError(Error::NetworkError::kCancelled);
    complete();
    return;
  }
  client->send(next, shared_from_this());
}

void HttpResponseHandlerAdapter::complete() {
  Response response;
  response.error = mError;
  response.statusCode = static_cast<uint16_t>(mStatus);
  response.finishedAt = mClock.monotonic();
  response.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(response.finishedAt - mStartTime)
          .count();
  response.bytesReceived = mBytesReceived;
  mHandler->onComplete(mRequest, response);
}

}  // namespace Http
}  // namespace plenkor
