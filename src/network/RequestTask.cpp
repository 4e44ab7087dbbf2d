#include "network/RequestTask.h"

#include "config/SettingsKeys.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "network/ClientImpl.h"
#include "network/HttpFunctions.h"
#include "network/InternalTimeoutReporter.h"
#include "network/LogRedaction.h"
#include "network/NetworkRestoredEvent.h"
#include "network/RequestId.h"
#include "network/ResumeRange.h"
#include "network/WinHTTPProxyResolver.h"
#include "platform/http/CurlRequest.h"

#include <boost/date_time/posix_time/posix_time_duration.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <sstream>
#include <utility>

namespace plenkor {
namespace Http {

namespace {

Error cancelledError() {
  Error error(Error::kNetworkRequestCancelled);
  error.setNetworkError(Error::NetworkError::kCancelled);
  return error;
}

Error::NetworkError networkErrorOf(TransportFailure::Kind kind) {
  using Kind = TransportFailure::Kind;
  switch (kind) {
    case Kind::kTimeout:
      return Error::NetworkError::kTimeout;
    case Kind::kConnectionLost:
      return Error::NetworkError::kConnectionLost;
    case Kind::kCancelled:
      return Error::NetworkError::kCancelled;
    case Kind::kBadUrl:
      return Error::NetworkError::kBadUrl;
    case Kind::kUnknownHost:
      return Error::NetworkError::kHostNotResolved;
    case Kind::kConnectFailed:
      return Error::NetworkError::kConnectFailed;
    case Kind::kTls:
      return Error::NetworkError::kSSLError;
    case Kind::kOther:
      break;
  }
  return Error::NetworkError::kOther;
}

// What failed, in the words of the one who reads the log.
const char* transportFailureName(TransportFailure::Kind kind) {
  using Kind = TransportFailure::Kind;
  switch (kind) {
    case Kind::kTimeout:
      return "timed out";
    case Kind::kConnectionLost:
      return "connection lost";
    case Kind::kCancelled:
      return "cancelled";
    case Kind::kBadUrl:
      return "unusable URL";
    case Kind::kUnknownHost:
      return "unknown host";
    case Kind::kConnectFailed:
      return "connection failed";
    case Kind::kTls:
      return "TLS handshake or certificate refused";
    case Kind::kOther:
      break;
  }
  return "transport error";
}

}  // namespace

RequestTask::RequestTask(const std::string& method, const Request& request,
                         const std::shared_ptr<ResponseHandler>& handler,
                         const std::string& requestIdHeader, std::unique_ptr<RetryPolicy> policy,
                         const std::weak_ptr<Client::Impl>& owner, const Clock& clock)
    : mRequest(request),
      mHandler(handler),
      mMethod(method),
      mRequestIdHeader(requestIdHeader),
      mPolicy(std::move(policy)),
      mClock(clock),
      mStartTime(clock.monotonic()),
      mResumption(std::chrono::seconds(settings::kNetworkTimeoutSeconds.get())),
      mOwner(owner),
      mTaskOwner(Dispatcher::currentOwner()) {}

RequestTask::~RequestTask() = default;

void RequestTask::requestCancel() {
  mCancelRequested.store(true);
  mRequest.markCancelled();
}

void RequestTask::start() {
  const Dispatcher::OwnerScope scope(mTaskOwner);
  if (mTerminated) return;
  mRetryTaskId = -1;
  std::shared_ptr<Client::Impl> owner = mOwner.lock();
  if (!owner || owner->isShuttingDown() || mCancelRequested.load()) {
    cancel();
    return;
  }
  const std::string url = mRequest.uri().toString();
  const std::string urlText = loggableUrl(url);
  std::string proxy;
  std::string bypass;
  // Every failure there ends as "no proxy"; its number is not needed here.
  owner->proxyResolver().resolve(url, proxy, bypass);

  mCurlRequest = std::make_unique<CurlRequest>(owner->worker(), *this);
  mDropBody = false;
  mBodyStarted = false;
  mStopError = boost::none;
  std::string error;
  if (!mCurlRequest->open(mMethod, url, error)) {
    ENGINE_LOG(error) << "Failed to open the HTTP request to URI " << urlText << ", " << error;
    startFailure();
    return;
  }
  const HeaderMap headers = attemptHeaders();
  if (!headers.empty()) ENGINE_LOG(debug) << "Request headers:\n" << loggableHeaders(headers);
  for (const auto& header : headers) {
    if (!mCurlRequest->setHeader(header.first, header.second, error,
                                 carriesCredential(header.first))) {
      ENGINE_LOG(error) << "Failed to set HTTP header (key=\"" << header.first << "\", value=\""
                        << loggableHeaderValue(header.first, header.second)
                        << "\") on the HTTP request to URI " << urlText << ", " << error;
    }
  }
  // Every attempt carries an identifier of its own.
  if (!mCurlRequest->setHeader(mRequestIdHeader, newRequestIdText(), error)) {
    ENGINE_LOG(error) << "Failed to set HTTP header (key=\"" << unmasked(mRequestIdHeader)
                      << "\") on the HTTP request to URI " << urlText << ", " << error;
  }
  mCurlRequest->setProxy(proxy, bypass);
  mCurlRequest->setTimeouts(settings::kNetworkTimeoutSeconds.get());
  if (const boost::optional<int64_t>& limit = mPolicy->silenceLimitMs()) {
    mCurlRequest->setSilenceLimit(std::chrono::milliseconds(*limit));
  }
  // A re-ask after a silence may wait out the rest of the budget for the
  // server to come back, whether it asks for the rest or, with no body byte
  // in hand yet, for the whole answer again.
  if (mResumed || mResumption.brokeOff())
    mCurlRequest->setSilenceLimit(mResumption.silenceAllowance(mClock.monotonic()));
  mResumption.attemptSent(mResumed);
  mCurlRequest->setDeadline(std::chrono::milliseconds(mPolicy->attemptDeadlineMs()));
  mCurlRequest->setGivesUpOnHopelessPace(mPolicy->givesUpOnHopelessPace());
  mCurlRequest->setGivesUpOnTrickle(mPolicy->givesUpOnTrickle());
  mHopelessPace = false;
  mLastFailure.clear();
  if (!mRequest.body().empty())
    ENGINE_LOG(debug) << "Request body: " << loggableText(mRequest.body());
  mError = Error(Error::kNoError);
  if (!mCurlRequest->send(mRequest.body(), error)) {
    ENGINE_LOG(error) << "Failed to send the HTTP request to URI " << urlText << ", " << error;
    startFailure();
  }
}

HeaderMap RequestTask::attemptHeaders() const {
  HeaderMap headers = mRequest.headers();
  if (!mResumed) return headers;
  // Only the bytes not yet handed over are asked for again.
  const std::string kRange = "Range";
  auto it = headers.lower_bound(kRange);
  const bool hasRange = it != headers.end() && !headers.key_comp()(kRange, it->first);
  const std::string value =
      resumedRange(hasRange ? &it->second : nullptr, mResumption.deliveredBytes());
  headers.erase(kRange);
  headers.emplace(kRange, value);
  return headers;
}

void RequestTask::cancel() {
  if (mTerminated) return;
  std::shared_ptr<RequestTask> self = shared_from_this();
  mCancelRequested.store(true);
  mRequest.markCancelled();
  mCurlRequest.reset();
  if (mRetryTaskId >= 0) {
    Dispatcher::cancelDelayed(Dispatcher::kIOThread, mRetryTaskId);
    mRetryTaskId = -1;
  }
  mPolicy->onGiveUp();
  const Error error = cancelledError();
  logOutcome(error, elapsedMs());
  complete(error);
}

HeaderMap RequestTask::parseHeaders(const std::string& rawHeaders) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t breakAt = rawHeaders.find("\r\n", start);
    if (breakAt == std::string::npos) {
      lines.push_back(rawHeaders.substr(start));
      break;
    }
    lines.push_back(rawHeaders.substr(start, breakAt - start));
    start = breakAt;
    while (rawHeaders.compare(start, 2, "\r\n") == 0) start += 2;
  }
  HeaderMap headers;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t separator = line.find(": ");
    if (separator != std::string::npos) {
      headers.emplace(line.substr(0, separator), line.substr(separator + 2));
    } else if (i + 1 < lines.size()) {
      const std::string name = line.substr(0, line.find(':'));
      ENGINE_LOG(debug) << "received malformed header line: "
                        << (isCredentialHeader(name) ? unmasked(name) + ": ****"
                                                     : loggableBody(line));
    }
  }
  return headers;
}

bool RequestTask::stopForCancel() {
  if (!mCancelRequested.load()) return false;
  mStopError = cancelledError();
  return true;
}

bool RequestTask::onResponseStart(int status, const std::string& rawHeaders) {
  const Dispatcher::OwnerScope scope(mTaskOwner);
  if (stopForCancel()) return false;
  const int32_t answered = mStatus;
  mStatus = status;
  mBodyStarted = status >= 200 && status <= 299;
  if (mCurlRequest) mFinalUrl = mCurlRequest->url();
  HeaderMap answeredHeaders = parseHeaders(rawHeaders);
  std::swap(mResponseHeaders, answeredHeaders);
  mPassOver = 0;
  if (mResumed) {
    if (!isDownload()) return continueBody(answered, answeredHeaders);
    if (status >= 200 && status <= 299 && status != 206) {
      // The server sends the whole body again: appending it would corrupt
      // what the handler already holds.
      ENGINE_LOG(warning) << "Resumed download from " << loggableUrl(mRequest.uri().toString())
                          << " answered status " << status << " instead of 206; not appending";
      mStopError = Error(Error::kPartialContentResponseFailed);
      return false;
    }
    // An error page is not part of the download; the policy judges its status.
    mDropBody = status != 206;
    mBytesReceived += rawHeaders.size();
    mHandler->onStatus(mRequest, static_cast<uint16_t>(status));
    mHandler->onHeaders(mRequest, mResponseHeaders);
    return !stopForCancel();
  }
  // A download's error page is not its data: handed on, it would be stored
  // and counted as body a retry resumes after.
  mDropBody = isDownload() && (status < 200 || status > 299);
  mHandler->onStatus(mRequest, static_cast<uint16_t>(status));
  mHandler->onHeaders(mRequest, mResponseHeaders);
  mHandler->onBodyStart(mRequest);
  mResumption.bodyRestarted();
  mBytesReceived = (isDownload() ? mBytesReceived : 0) + rawHeaders.size();
  return !stopForCancel();
}

bool RequestTask::onResponseData(const uint8_t* data, size_t length) {
  const Dispatcher::OwnerScope scope(mTaskOwner);
  if (stopForCancel()) return false;
  if (mDropBody) return true;
  const size_t held = static_cast<size_t>(std::min<uint64_t>(mPassOver, length));
  mPassOver -= held;
  data += held;
  length -= held;
  if (length == 0) return true;
  mBytesReceived += length;
  mResumption.delivered(length, mClock.monotonic());
  mHandler->onData(mRequest, ByteRange{data, data + length});
  // A body whole in itself ends at its next silence, whatever its answer
  // announced: no re-ask would bring what a lying length promised.
  if (mCurlRequest) mCurlRequest->setBodyWhole(mBodyStarted && mHandler->bodyIsWhole(mRequest));
  return !stopForCancel();
}

void RequestTask::onResponseFinished() {
  const Dispatcher::OwnerScope scope(mTaskOwner);
  if (mCancelRequested.load()) {
    mError = cancelledError();
  } else if (mCurlRequest && mCurlRequest->endedAtWholeBody()) {
    mResumption.tellWholeAtSilence(loggableUrl(mRequest.uri().toString()));
  }
  finishAttempt();
}

void RequestTask::onError(const TransportFailure& failure) {
  const Dispatcher::OwnerScope scope(mTaskOwner);
  if (failure.kind == TransportFailure::Kind::kTimeout) reportInternalTimeout();
  mHopelessPace = failure.hopelessPace;
  if (mStopError) {
    mError = *mStopError;
  } else if (mCancelRequested.load()) {
    mError = cancelledError();
  } else {
    // The kind tells the host and the metrics what went wrong (an untrusted
    // peer, a refused connection, a time-out), and tells the retry policy
    // which failures another attempt cannot mend.
    mError = Error(Error::kNetworkRequestFailed);
    mError.setNetworkError(networkErrorOf(failure.kind));
  }
  // An attempt's failure: whether it fails the request is told once the
  // retry policy has decided, by the outcome's own record, which names it.
  if (mError != Error::kNetworkRequestCancelled) {
    std::ostringstream text;
    text << transportFailureName(failure.kind) << " {error_code=" << failure.code
         << ", description=" << loggableText(failure.description) << "}";
    mLastFailure = text.str();
    ENGINE_LOG(info) << "HTTP request to " << loggableUrl(mRequest.uri().toString())
                     << " failed: " << mLastFailure;
  }
  finishAttempt();
}

void RequestTask::finishAttempt() {
  // Completing may drop the last reference to this task.
  std::shared_ptr<RequestTask> self = shared_from_this();
  mCurlRequest.reset();
  Error error = mError;
  const uint16_t status = static_cast<uint16_t>(mStatus);
  if (error == Error::kNetworkRequestCancelled) {
    mPolicy->onGiveUp();
    logOutcome(error, elapsedMs());
    complete(error);
    return;
  }
  if (error.isError()) {
    // A download always goes on where it broke off; other answers by the
    // rules of a broken body.
    // A body too slow to arrive by its deadline is one that never arrives
    // whole: asked again, it would come as slowly.
    // So is one that trickles in, its headers included.
    const bool hopeless = mHopelessPace && (mBodyStarted || mPolicy->givesUpOnTrickle());
    if (error == Error::kNetworkRequestFailed && !isDownload() &&
        (hopeless || (mBodyStarted && BodyResumption::breaksBodyOff(error.getNetworkError()) &&
                      afterBrokenBody(error) == BodyResumption::Next::kGiveUp))) {
      const Error::NetworkError kind = error.getNetworkError();
      error = Error(Error::kPartialContentResponseFailed);
      error.setNetworkError(kind);
    }
    mPolicy->adjustForError(mPolicy, error);
  } else if (mPolicy->retriesOnNetworkFailure()) {
    NetworkRestoredEvent::publish();
  }
  if (mPolicy->shouldRetry(error, status)) {
    retry(error);
    return;
  }
  mPolicy->onGiveUp();
  logOutcome(error, elapsedMs());
  complete(error);
}

BodyResumption::Next RequestTask::afterBrokenBody(const Error& error) {
  const BodyResumption::Next next = mResumption.afterBrokenBody(
      error.getNetworkError(), mClock.monotonic(), loggableUrl(mRequest.uri().toString()));
  // Only a GET asks for a range of the same answer; any other method is sent
  // again whole, its body started afresh.
  mResumed = next == BodyResumption::Next::kResume && mMethod == "GET";
  return next;
}

bool RequestTask::continueBody(int32_t answered, const HeaderMap& answeredHeaders) {
  // The caller holds the first answer's status and headers; the rest only
  // goes on in its body, and only from the byte it was asked from.
  const std::string asked = attemptHeaders().find("Range")->second;
  const std::optional<uint64_t> passOver = BodyResumption::restOffset(
      mStatus, mResponseHeaders, asked, answered, answeredHeaders, mResumption.deliveredBytes(),
      loggableUrl(mRequest.uri().toString()));
  mStatus = answered;
  if (!passOver) {
    mStopError = Error(Error::kPartialContentResponseFailed);
    return false;
  }
  mPassOver = *passOver;
  return !stopForCancel();
}

void RequestTask::retry(const Error& error) {
  const int64_t delayMs = mPolicy->retryDelayMs(mResponseHeaders);
  if (delayMs < 0) {
    logOutcome(error, elapsedMs());
    complete(error);
    return;
  }
  const std::string urlText = loggableUrl(mRequest.uri().toString());
  ENGINE_LOG(debug) << "Retrying the HTTP request to " << urlText << " in " << delayMs
                    << " milliseconds with status code: " << mStatus;
  if (isDownload() && mResumption.deliveredBytes() > 0) mResumed = true;
  std::weak_ptr<Client::Impl> owner = mOwner;
  std::shared_ptr<RequestTask> self = shared_from_this();
  mRetryTaskId = Dispatcher::postDelayed(
      Dispatcher::kIOThread,
      [owner, self] {
        if (std::shared_ptr<Client::Impl> impl = owner.lock()) impl->restart(self);
      },
      boost::posix_time::milliseconds(delayMs));
  if (mRetryTaskId < 0) {
    // Without a timer the request would stay open for ever.
    ENGINE_LOG(error) << "Could not schedule the retry of the HTTP request to " << urlText;
    complete(error);
  }
}

void RequestTask::startFailure() {
  mCurlRequest.reset();
  complete(Error(Error::kNetworkRequestFailed));
}

void RequestTask::logOutcome(const Error& error, int64_t durationMs) const {
  const std::string urlText = loggableUrl(mRequest.uri().toString());
  const uint16_t status = static_cast<uint16_t>(mStatus);
  if (isSuccess(status, error)) {
    ENGINE_LOG(info) << "Status: " << status << ", Duration: " << durationMs
                     << ", URI: " << urlText;
  } else if (error == Error::kNetworkRequestCancelled) {
    ENGINE_LOG(info) << "Cancelled network request to " << urlText << ", Duration: " << durationMs;
  } else {
    std::ostringstream text;
    text << "Failure on network request to " << urlText << ", Status: " << status
         << ", Error: " << error << ", Duration: " << durationMs
         << (mLastFailure.empty() ? "" : ", last attempt: ") << mLastFailure;
    if (mRequest.failureToldByCaller()) {
      ENGINE_LOG(info) << text.str();
    } else {
      ENGINE_LOG(error) << text.str();
    }
  }
}

int64_t RequestTask::elapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(mClock.monotonic() - mStartTime)
      .count();
}

void RequestTask::complete(const Error& error) {
  std::shared_ptr<RequestTask> self = shared_from_this();
  mTerminated = true;
  mCurlRequest.reset();
  Response response;
  response.error = error;
  response.statusCode = static_cast<uint16_t>(mStatus);
  response.finishedAt = mClock.monotonic();
  response.durationMs = elapsedMs();
  response.bytesReceived = mBytesReceived;
  response.finalUrl = mFinalUrl;
  if (error.isError()) response.lastFailure = mLastFailure;
  std::optional<std::string> escaped;
  try {
    mHandler->onComplete(mRequest, response);
  } catch (const std::exception& e) {
    escaped = e.what();
    ENGINE_LOG(error) << "Exception from an HTTP completion handler: " << *escaped;
  } catch (...) {
    escaped = "Unknown error";
    ENGINE_LOG(error) << "Unknown exception from an HTTP completion handler";
  }
  // The caller never hears its answer: whom it worked for fails instead.
  if (escaped) {
    if (std::shared_ptr<TaskOwner> taskOwner = mTaskOwner.lock()) taskOwner->fail(*escaped);
  }
  if (std::shared_ptr<Client::Impl> owner = mOwner.lock()) owner->requestTerminated(*this);
}

}  // namespace Http
}  // namespace plenkor
