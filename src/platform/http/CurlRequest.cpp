#include "platform/http/CurlRequest.h"

#include "core/Log.h"
#include "platform/http/HttpWorker.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <optional>

namespace plenkor {

namespace {

bool startsWithNoCase(const std::string& text, const char* prefix) {
  for (size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

constexpr long kMaxRedirects = 10;

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lowerCase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Scheme, host and port (the scheme's default when none is given), lower
// case; empty when the URL does not parse.
std::string originOf(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::string();
  std::string origin;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* text = nullptr;
      if (curl_url_get(handle, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        origin.clear();
        break;
      }
      origin += lowerCase(text);
      origin += '|';
      curl_free(text);
    }
  }
  curl_url_cleanup(handle);
  return origin;
}

bool sameOrigin(const std::string& from, const std::string& to) {
  const std::string origin = originOf(from);
  return !origin.empty() && origin == originOf(to);
}

// The CA bundle can be pointed elsewhere the way curl and OpenSSL users
// expect; otherwise libcurl's own default applies.
const char* caBundleFromEnvironment() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
}

}  // namespace

CurlRequest::CurlRequest(std::shared_ptr<HttpWorker> worker, CurlRequestEvents& events)
    : mWorker(std::move(worker)), mEvents(events) {}

CurlRequest::~CurlRequest() {
  if (mAttached) {
    curl_multi_remove_handle(mWorker->multi(), mEasy);
    mWorker->detach(mEasy);
  }
  if (mEasy != nullptr) curl_easy_cleanup(mEasy);
  if (mHeaderList != nullptr) curl_slist_free_all(mHeaderList);
}

bool CurlRequest::open(const std::string& method, const std::string& url, std::string& error) {
  mUrl = url;
  mMethod = method;
  mHttps = startsWithNoCase(url, "https://");
  if (!mHttps && !startsWithNoCase(url, "http://")) {
    error = "only http and https URLs are supported";
    return false;
  }
  mEasy = curl_easy_init();
  if (mEasy == nullptr) {
    error = "curl_easy_init failed";
    return false;
  }
  curl_easy_setopt(mEasy, CURLOPT_ERRORBUFFER, mErrorBuffer);
  if (curl_easy_setopt(mEasy, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    error = "the URL is not usable";
    return false;
  }
  // Path and query leave exactly as given: signed requests sign them byte for byte.
  curl_easy_setopt(mEasy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(mEasy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by followRedirect, which decides what headers go on.
  curl_easy_setopt(mEasy, CURLOPT_FOLLOWLOCATION, 0L);
  // Header names keep their case, and responses arrive as one stream.
  curl_easy_setopt(mEasy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(mEasy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(mEasy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(mEasy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = caBundleFromEnvironment())
    curl_easy_setopt(mEasy, CURLOPT_CAINFO, bundle);
  curl_easy_setopt(mEasy, CURLOPT_HEADERFUNCTION, &CurlRequest::onHeaderLine);
  curl_easy_setopt(mEasy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(mEasy, CURLOPT_WRITEFUNCTION, &CurlRequest::onBody);
  curl_easy_setopt(mEasy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(mEasy, CURLOPT_XFERINFOFUNCTION, &CurlRequest::onProgress);
  curl_easy_setopt(mEasy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(mEasy, CURLOPT_OPENSOCKETFUNCTION, &CurlRequest::onOpenSocket);
  curl_easy_setopt(mEasy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(mEasy, CURLOPT_CLOSESOCKETFUNCTION, &HttpWorker::onCloseSocket);
  curl_easy_setopt(mEasy, CURLOPT_CLOSESOCKETDATA, mWorker.get());
  curl_easy_setopt(mEasy, CURLOPT_PREREQFUNCTION, &CurlRequest::onConnectionReady);
  curl_easy_setopt(mEasy, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(mEasy, CURLOPT_NOPROGRESS, 0L);
  if (method == "GET") {
    curl_easy_setopt(mEasy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // The answer to a HEAD has no body, whatever its Content-Length says.
    curl_easy_setopt(mEasy, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(mEasy, CURLOPT_POST, 1L);
    mSendsBody = true;
  } else {
    curl_easy_setopt(mEasy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return true;
}

bool CurlRequest::setHeader(const std::string& name, const std::string& value, std::string& error,
                            bool credential) {
  if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
      value.find_first_of("\r\n") != std::string::npos) {
    error = "the header name or value is not valid";
    return false;
  }
  // "Name;" is libcurl's way of sending a header with an empty value.
  const std::string lower = lowerCase(name);
  const bool describesBody = lower == "content-length" || lower == "content-type" ||
                             lower == "transfer-encoding" || lower == "content-encoding";
  mHeaders.push_back({value.empty() ? name + ";" : name + ": " + value, credential, describesBody});
  return true;
}

bool CurlRequest::applyHeaders(std::string& error) {
  if (mHeaderList != nullptr) curl_slist_free_all(mHeaderList);
  // A POST body goes out at once instead of after a 100-continue round trip.
  mHeaderList = curl_slist_append(nullptr, "Expect:");
  for (const HeaderLine& header : mHeaders) {
    if (mHeaderList == nullptr) break;
    if (header.credential && mCredentialsDropped) continue;
    if (header.describesBody && mBodyDropped) continue;
    curl_slist* list = curl_slist_append(mHeaderList, header.line.c_str());
    if (list == nullptr) {
      curl_slist_free_all(mHeaderList);
      mHeaderList = nullptr;
    }
  }
  if (mHeaderList == nullptr) {
    error = "out of memory";
    return false;
  }
  curl_easy_setopt(mEasy, CURLOPT_HTTPHEADER, mHeaderList);
  // A whole answer (a manifest, a playlist, a service call) may come
  // compressed, as servers send such text: libcurl offers what it can
  // decode and hands the body on decoded. A range of bytes is one of the
  // resource itself, and asked for as it is stored.
  const bool asksRange =
      std::any_of(mHeaders.begin(), mHeaders.end(), [](const HeaderLine& header) {
        return lowerCase(header.line.substr(0, 6)) == "range:" ||
               lowerCase(header.line) == "range;";
      });
  curl_easy_setopt(mEasy, CURLOPT_ACCEPT_ENCODING, asksRange ? nullptr : "");
  return true;
}

void CurlRequest::setProxy(const std::string& proxy, const std::string& bypass) {
  curl_easy_setopt(mEasy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(mEasy, CURLOPT_NOPROXY, bypass.c_str());
}

void CurlRequest::setTimeouts(int seconds) {
  if (seconds <= 0) return;
  curl_easy_setopt(mEasy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(seconds) * 1000L);
  // libcurl's low-speed check averages over its window, which both cuts a
  // slow but living link and lets a dead one run long past the limit; the
  // progress callback measures the silence itself.
  mReceiveTimeout = std::chrono::seconds(seconds);
  mPace.setWindow(mReceiveTimeout);
}

void CurlRequest::setSilenceLimit(std::chrono::milliseconds limit) {
  if (limit > std::chrono::milliseconds::zero()) mReceiveTimeout = limit;
}

void CurlRequest::setDeadline(std::chrono::milliseconds deadline) {
  mDeadline = std::max(deadline, std::chrono::milliseconds(0));
}

bool CurlRequest::send(const std::string& body, std::string& error) {
  mBody = body;
  mSentAt = mWorker->clock().monotonic();
  // Any method but GET sends its body (possibly empty) from memory; libcurl
  // would otherwise read one from standard input.
  if (!mBody.empty() || mSendsBody) {
    curl_easy_setopt(mEasy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(mBody.size()));
    curl_easy_setopt(mEasy, CURLOPT_POSTFIELDS, mBody.c_str());
  }
  return applyHeaders(error) && attach(error);
}

bool CurlRequest::attach(std::string& error) {
  mLastActivity = mWorker->clock().monotonic();
  mPace.restart();
  mRequestSent = false;
  mUploaded = 0;
  mSocket = CURL_SOCKET_BAD;
  mSocketBytes = 0;
  const CURLMcode added = curl_multi_add_handle(mWorker->multi(), mEasy);
  if (added != CURLM_OK) {
    error = curl_multi_strerror(added);
    return false;
  }
  mAttached = true;
  mWorker->attach(mEasy, this);
  return true;
}

int64_t CurlRequest::msUntilReceiveTimeout(std::chrono::steady_clock::time_point now) const {
  if (!mAttached) return -1;
  int64_t soonest = -1;
  const auto consider = [&soonest](std::chrono::steady_clock::duration left) {
    const int64_t ms = left <= std::chrono::steady_clock::duration::zero()
                           ? 0
                           : std::chrono::ceil<std::chrono::milliseconds>(left).count();
    soonest = soonest < 0 ? ms : std::min(soonest, ms);
  };
  // Before the request went out the connection time-out is libcurl's.
  if (mRequestSent && mReceiveTimeout != std::chrono::steady_clock::duration::zero()) {
    consider(mLastActivity + mReceiveTimeout - now);
  }
  if (mDeadline != std::chrono::milliseconds::zero()) consider(mSentAt + mDeadline - now);
  if (mBodyWhole && mStarted) consider(mLastActivity + wholeBodyQuiet() - now);
  return soonest;
}

std::chrono::steady_clock::duration CurlRequest::wholeBodyQuiet() const {
  const std::chrono::steady_clock::duration quiet = kWholeBodyQuiet;
  return mReceiveTimeout != std::chrono::steady_clock::duration::zero()
             ? std::min(quiet, mReceiveTimeout)
             : quiet;
}

curl_socket_t CurlRequest::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* request = static_cast<CurlRequest*>(self);
  const curl_socket_t opened =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  request->mSocket = opened;
  request->mSocketBytes = 0;
  // libcurl opens it inside the worker's step, on the worker thread.
  if (opened != CURL_SOCKET_BAD) {
    request->mWorker->runIfWorkerThread([request, opened](const HttpWorkerTurn&)
                                            PLENKOR_REQUIRES(HttpWorkerThread::current) {
                                              request->mWorker->socketOpened(opened);
                                            });
  }
  return opened;
}

namespace {

// The bytes `socket` has received in its life, if the system tells.
std::optional<uint64_t> bytesReceivedBy(curl_socket_t socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_received;
}

}  // namespace

bool CurlRequest::socketReceivedMore() {
  if (mSocket == CURL_SOCKET_BAD) return false;
  const std::optional<uint64_t> received = bytesReceivedBy(mSocket);
  if (!received || *received <= mSocketBytes) return false;
  mSocketBytes = *received;
  return true;
}

int CurlRequest::onConnectionReady(void* self, char*, char*, int peerPort, int localPort) {
  auto* request = static_cast<CurlRequest*>(self);
  // A connection opened for this exchange is counted from its opening; one
  // reused from an earlier exchange from now on, so that the earlier
  // exchanges' bytes are not taken for this one's. Without it, header lines
  // that come slowly on a kept-alive connection would read as silence until
  // each line is whole.
  if (request->mSocket == CURL_SOCKET_BAD) {
    // Asked inside the worker's step, on the worker thread.
    curl_socket_t reused = CURL_SOCKET_BAD;
    request->mWorker->runIfWorkerThread(
        [&](const HttpWorkerTurn&) PLENKOR_REQUIRES(HttpWorkerThread::current) {
          reused = request->mWorker->socketOnPorts(localPort, peerPort);
        });
    const std::optional<uint64_t> before =
        reused == CURL_SOCKET_BAD ? std::nullopt : bytesReceivedBy(reused);
    if (before) {
      request->mSocket = reused;
      request->mSocketBytes = *before;
    }
  }
  return CURL_PREREQFUNC_OK;
}

bool CurlRequest::followRedirect(TransportFailure& failure) {
  char* target = nullptr;
  curl_easy_getinfo(mEasy, CURLINFO_REDIRECT_URL, &target);
  long status = 0;
  curl_easy_getinfo(mEasy, CURLINFO_RESPONSE_CODE, &status);
  failure.kind = TransportFailure::Kind::kOther;
  if (target == nullptr || target[0] == '\0') {
    failure.code = CURLE_WEIRD_SERVER_REPLY;
    failure.description = "a redirect without a usable location";
    return false;
  }
  if (++mRedirects > kMaxRedirects) {
    failure.code = CURLE_TOO_MANY_REDIRECTS;
    failure.description = "more than 10 redirects";
    return false;
  }
  const std::string next(target);
  const bool nextHttps = startsWithNoCase(next, "https://");
  if (!nextHttps && !startsWithNoCase(next, "http://")) {
    failure.kind = TransportFailure::Kind::kBadUrl;
    failure.code = CURLE_UNSUPPORTED_PROTOCOL;
    failure.description = "a redirect to a scheme other than http or https";
    return false;
  }
  // A redirect may upgrade to TLS but never leave it.
  if (mHttps && !nextHttps) {
    failure.kind = TransportFailure::Kind::kBadUrl;
    failure.code = CURLE_UNSUPPORTED_PROTOCOL;
    failure.description = "a redirect from https to http";
    return false;
  }
  // Tokens and signatures are meant for the origin they were made for.
  if (!sameOrigin(mUrl, next)) mCredentialsDropped = true;
  // As browsers do: 303 always, and 301/302 after a POST, continue as GET;
  // a HEAD stays a HEAD.
  if ((status == 303 && mMethod != "HEAD") ||
      ((status == 301 || status == 302) && mMethod == "POST")) {
    curl_easy_setopt(mEasy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(mEasy, CURLOPT_HTTPGET, 1L);
    mMethod = "GET";
    // The body stays behind, and so must the headers that announce it: a
    // Content-Length would have the server wait for bytes that never come.
    mBodyDropped = true;
  }
  mUrl = next;
  mHttps = nextHttps;
  mRawHeaders.clear();
  mRedirectPending = false;
  mStarted = false;
  std::string error;
  if (curl_easy_setopt(mEasy, CURLOPT_URL, mUrl.c_str()) != CURLE_OK) {
    failure.kind = TransportFailure::Kind::kBadUrl;
    failure.code = CURLE_URL_MALFORMAT;
    failure.description = "the redirect's URL is not usable";
    return false;
  }
  if (!applyHeaders(error) || !attach(error)) {
    failure.description = error;
    return false;
  }
  return true;
}

void CurlRequest::handleDone(CURLcode result) {
  curl_multi_remove_handle(mWorker->multi(), mEasy);
  mWorker->detach(mEasy);
  mAttached = false;
  CurlRequestEvents& events = mEvents;
  if (result == CURLE_OK && mRedirectPending) {
    TransportFailure failure;
    if (!followRedirect(failure)) events.onError(failure);
    return;
  }
  if (result == CURLE_OK) {
    bool accepted = true;
    if (!mStarted) {
      try {
        accepted = deliverResponseStart();
      } catch (const std::exception& e) {
        ENGINE_LOG(error) << "Exception in an HTTP response callback: " << e.what();
        accepted = false;
      }
    }
    if (!accepted) {
      TransportFailure failure;
      failure.kind = TransportFailure::Kind::kCancelled;
      failure.description = "stopped by the receiver";
      events.onError(failure);
      return;
    }
    events.onResponseFinished();
    return;
  }
  if (mEndedAtWholeBody) {
    events.onResponseFinished();
    return;
  }
  const TransportFailure failure = failureFor(result);
  // Headers that arrived before the failure are reported first, as a
  // response that started and then broke.
  if (!mStarted && !mStoppedByReceiver && !mRedirectPending) {
    long status = 0;
    curl_easy_getinfo(mEasy, CURLINFO_RESPONSE_CODE, &status);
    try {
      if (status > 0) deliverResponseStart();
    } catch (const std::exception& e) {
      ENGINE_LOG(error) << "Exception in an HTTP response callback: " << e.what();
    }
  }
  events.onError(failure);
}

size_t CurlRequest::onHeaderLine(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<CurlRequest*>(self);
  const size_t length = size * count;
  request->noteActivity(request->mWorker->clock().monotonic());
  request->mPace.count(length);
  request->mRequestSent = true;
  std::string line(data, length);
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new response (an interim 1xx) replaces the headers.
    request->mRawHeaders.clear();
    request->mRedirectPending = false;
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(request->mEasy, CURLINFO_RESPONSE_CODE, &status);
    const std::string lower = lowerCase("\r\n" + request->mRawHeaders);
    request->mRedirectPending =
        isRedirectStatus(status) && lower.find("\r\nlocation:") != std::string::npos;
  } else {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    request->mRawHeaders += line;
    request->mRawHeaders += "\r\n";
  }
  return length;
}

size_t CurlRequest::onBody(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<CurlRequest*>(self);
  const size_t length = size * count;
  request->noteActivity(request->mWorker->clock().monotonic());
  request->mPace.count(length);
  // The body of a redirect that is followed is nobody's business.
  if (request->mRedirectPending) return length;
  try {
    if (!request->mStarted && !request->deliverResponseStart()) {
      request->mStoppedByReceiver = true;
      return 0;
    }
    if (!request->mEvents.onResponseData(reinterpret_cast<const uint8_t*>(data), length)) {
      request->mStoppedByReceiver = true;
      return 0;
    }
  } catch (const std::exception& e) {
    // Nothing may unwind through libcurl; the exchange ends as a failure.
    ENGINE_LOG(error) << "Exception in an HTTP response callback: " << e.what();
    return 0;
  } catch (...) {
    ENGINE_LOG(error) << "Unknown exception in an HTTP response callback";
    return 0;
  }
  return length;
}

int CurlRequest::onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t,
                            curl_off_t uploaded) {
  auto* request = static_cast<CurlRequest*>(self);
  const auto now = request->mWorker->clock().monotonic();
  if (!request->mRequestSent) {
    // The silence is counted from the moment the request went out.
    curl_off_t sentAfterUs = 0;
    if (curl_easy_getinfo(request->mEasy, CURLINFO_PRETRANSFER_TIME_T, &sentAfterUs) == CURLE_OK &&
        sentAfterUs > 0) {
      request->mRequestSent = true;
      request->mLastActivity += std::chrono::microseconds(sentAfterUs);
    }
  }
  if (uploaded > request->mUploaded) {
    request->mUploaded = uploaded;
    request->mLastActivity = now;
  }
  if (request->mRequestSent && request->socketReceivedMore()) request->noteActivity(now);
  if (request->mDeadline != std::chrono::milliseconds::zero() &&
      now - request->mSentAt >= request->mDeadline) {
    request->mDeadlineHit = true;
    return 1;
  }
  // Before the silence limit: a whole body silent that long has ended.
  if (request->mBodyWhole && request->mStarted && !request->mRedirectPending &&
      now - request->mLastActivity >= request->wholeBodyQuiet()) {
    request->mEndedAtWholeBody = true;
    return 1;
  }
  if (request->mRequestSent &&
      request->mReceiveTimeout != std::chrono::steady_clock::duration::zero() &&
      now - request->mLastActivity >= request->mReceiveTimeout) {
    request->mTimedOut = true;
    return 1;
  }
  if (request->paceIsHopeless(now, downloadTotal, downloaded)) return 1;
  if (request->mRequestSent && request->mPace.onlyTrickled(now, request->mLastActivity)) return 1;
  return 0;
}

void CurlRequest::noteActivity(std::chrono::steady_clock::time_point now) {
  mPace.noteArrival(now, mLastActivity);
  mLastActivity = now;
}

bool CurlRequest::paceIsHopeless(std::chrono::steady_clock::time_point now, curl_off_t total,
                                 curl_off_t received) {
  return mDeadline != std::chrono::milliseconds::zero() && mStarted && !mRedirectPending &&
         mReceiveTimeout != std::chrono::steady_clock::duration::zero() &&
         mPace.bodyIsHopeless(now, total, received, mSentAt + mDeadline);
}

bool CurlRequest::deliverResponseStart() {
  mStarted = true;
  long status = 0;
  curl_easy_getinfo(mEasy, CURLINFO_RESPONSE_CODE, &status);
  return mEvents.onResponseStart(static_cast<int>(status), mRawHeaders + "\r\n");
}

TransportFailure CurlRequest::failureFor(CURLcode result) const {
  TransportFailure failure;
  failure.code = static_cast<int>(result);
  failure.description =
      mErrorBuffer[0] != '\0' ? std::string(mErrorBuffer) : curl_easy_strerror(result);
  using Kind = TransportFailure::Kind;
  if (mStoppedByReceiver) {
    failure.kind = Kind::kCancelled;
    return failure;
  }
  if (mPace.hopeless() && mPace.trickled()) {
    failure.kind = Kind::kTimeout;
    failure.code = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
    failure.description = "the answer comes at under " + std::to_string(kTrickleBytesPerSecond) +
                          " bytes a second, too slowly to be of use";
    failure.hopelessPace = true;
    return failure;
  }
  if (mPace.hopeless()) {
    failure.kind = Kind::kTimeout;
    failure.code = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
    failure.description =
        "the body comes too slowly to arrive within " + std::to_string(mDeadline.count()) + " ms";
    failure.hopelessPace = true;
    return failure;
  }
  if (mDeadlineHit) {
    failure.kind = Kind::kTimeout;
    failure.code = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
    failure.description = "no complete answer within " + std::to_string(mDeadline.count()) + " ms";
    return failure;
  }
  if (mTimedOut) {
    failure.kind = Kind::kTimeout;
    failure.code = static_cast<int>(CURLE_OPERATION_TIMEDOUT);
    failure.description =
        "no data received for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(mReceiveTimeout).count()) +
        " seconds";
    return failure;
  }
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
      failure.kind = Kind::kTimeout;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      failure.kind = Kind::kUnknownHost;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      failure.kind = Kind::kBadUrl;
      break;
    case CURLE_COULDNT_CONNECT:
      failure.kind = Kind::kConnectFailed;
      break;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      failure.kind = Kind::kConnectionLost;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      failure.kind = Kind::kTls;
      break;
    default:
      failure.kind = Kind::kOther;
      break;
  }
  return failure;
}

}  // namespace plenkor
