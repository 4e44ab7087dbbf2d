// Requests through a host-supplied transport: the adapter, its retries and
// the facade's host path.
#include "http/HttpTestSupport.h"

#include "core/URI.h"
#include "metrics/Metrics.h"
#include "network/ClientImpl.h"
#include "network/ExponentialRetryPolicy.h"
#include "network/NoRetryPolicy.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"
#include "support/LogCapture.h"

#include <plenkor/HttpClient.h>

#include <gtest/gtest.h>

namespace plenkor {
namespace test {
namespace {

using Http::Client;

// Records what the engine asks of the host; the test plays the host's side.
class FakeHostClient : public HttpClient {
 public:
  // One call to send(), kept so that the test can answer it later. The request is copied and the
  // handler shared, so both outlive the engine's call; the pool is that of the thread the engine
  // called from.
  struct Send {
    HttpRequest request;
    std::shared_ptr<HttpResponseHandlerWrapper> handler;
    Dispatcher::PoolType pool;
  };

  // Returns without answering, which leaves the exchange open until the test calls the stored
  // handler. The pool has to be read here, on the engine's own thread.
  void send(const HttpRequest& request,
            const std::shared_ptr<HttpResponseHandlerWrapper>& handler) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mSends.push_back(Send{request, handler, Dispatcher::currentPoolType()});
    mChanged.notify_all();
  }
  // Records the id and tells no handler, so a completion that follows a cancel comes from the
  // engine and not from this fake.
  void cancel(const std::string& requestId) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mCancels.push_back(requestId);
    mChanged.notify_all();
  }
  // Neither this value nor the shutdown list is guarded by mMutex; the tests read them once
  // Client::initialize or Client::shutdown has returned.
  void setTimeout(int milliseconds) override { timeoutMs = milliseconds; }
  void shutdown(int32_t flag) override { shutdowns.push_back(flag); }

  // Waits for the n-th send (counting from 1).
  bool waitForSends(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Sends are not removed from the list, so the count runs over the whole test; a loop that
    // issues several requests must add the number already there. The result is false if the count
    // is not reached within kPoolTimeout.
    return mChanged.wait_for(lock, kPoolTimeout, [&] { return mSends.size() >= count; });
  }
  bool waitForCancels(size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kPoolTimeout, [&] { return mCancels.size() >= count; });
  }
  // Counts from 0 where waitForSends counts from 1: after waitForSends(2) the newest is sendAt(1).
  // Wait first, since at() throws for a send that has not arrived. The result is a copy, so a
  // later send that grows the vector cannot invalidate it.
  Send sendAt(size_t index) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSends.at(index);
  }
  size_t sendCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSends.size();
  }
  std::vector<std::string> cancels() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCancels;
  }

  int timeoutMs = 0;
  std::vector<int32_t> shutdowns;

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Send> mSends;
  std::vector<std::string> mCancels;
};

// Plays an answer up to its last byte but does not end it. The caller follows with onFinished for
// a whole body or onError for one that breaks off. The headers carry no Content-Range, which
// matters to the resumption tests.
void respond(HttpResponseHandlerWrapper& handler, int status, const std::string& body) {
  handler.onStatusCode(status);
  handler.onHeaders({{"Content-Type", {"application/octet-stream"}}});
  handler.onBodyStart();
  const uint8_t* data = reinterpret_cast<const uint8_t*>(body.data());
  handler.onData(data, static_cast<int>(body.size()));
}

// Gives the first value, or an empty string both when the header is missing and when its list of
// values is empty.
std::string headerOf(const HttpRequest& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() || it->second.empty() ? std::string() : it->second.front();
}

class HostTransportTest : public HttpClientFixture {
 protected:
  void SetUp() override {
    HttpClientFixture::SetUp();
    // The fixture installed the built-in client; this test wants the host's.
    Client::shutdown();
    Client::initialize(mHost);
  }

  // googletest builds a new fixture object for each test, so the lists of sends and cancels start
  // empty every time.
  std::shared_ptr<FakeHostClient> mHost = std::make_shared<FakeHostClient>();
};

// The time-out is checked before any request is made, so it must have been set during the
// initialize call in SetUp.
TEST_F(HostTransportTest, InstallationSetsTheTimeOutOnceAndWins) {
  EXPECT_EQ(10000, mHost->timeoutMs);
  Client::initializeDefault();  // keeps the host client
  // No connection is made to this address: the fake merely records the request.
  Http::Request request(URI("http://127.0.0.1:1/x"));
  Client::get(request, std::make_shared<RecordingHandler>(), Http::kRequestIdHeader,
              std::make_unique<Http::NoRetryPolicy>());
  // The request arriving here shows that initializeDefault() did not replace the host client.
  ASSERT_TRUE(mHost->waitForSends(1));
  Client::shutdown();
  // Comparing the whole list checks both the flag, 0, and that the host was shut down exactly
  // once, though its one request was still unanswered.
  EXPECT_EQ(std::vector<int32_t>{0}, mHost->shutdowns);
}

TEST_F(HostTransportTest, FirstSendOnTheCallbackPoolRetriesOnTheIOPool) {
  Http::Request request(URI("http://service.example.invalid/echo?a=1"));
  request.addHeader("X-Custom", "v");
  request.setBody("payload");
  auto handler = std::make_shared<RecordingHandler>();
  Client::post(request, handler, Http::kRequestIdHeader,
               std::make_unique<Http::ExponentialRetryPolicy>(1, 60000, 3));

  ASSERT_TRUE(mHost->waitForSends(1));
  FakeHostClient::Send first = mHost->sendAt(0);
  EXPECT_EQ(Dispatcher::kApplicationCallbackThread, first.pool);
  EXPECT_EQ("http://service.example.invalid/echo?a=1", first.request.url);
  EXPECT_EQ(kPost, first.request.method);
  EXPECT_EQ("v", headerOf(first.request, "X-Custom"));
  EXPECT_EQ("payload", std::string(first.request.body.begin(), first.request.body.end()));
  // The host knows the request by its id in text form, the same text that a later cancel carries.
  EXPECT_EQ(Http::toString(request.id()), first.request.requestId);
  // A complete 503 with a body of its own: the attempt ends normally as far as the host can tell,
  // and it is the retry policy that asks for another.
  respond(*first.handler, 503, "busy");
  first.handler->onFinished();

  ASSERT_TRUE(mHost->waitForSends(2));
  FakeHostClient::Send second = mHost->sendAt(1);
  EXPECT_EQ(Dispatcher::kIOThread, second.pool);
  // One wrapper serves both attempts, so whatever it gathered from the first answer has to be
  // reset or deliberately carried over for the second.
  EXPECT_EQ(first.handler, second.handler);
  EXPECT_EQ(first.request.requestId, second.request.requestId);
  // Two ids are at work: requestId stays the same across attempts, while the value under
  // kRequestIdHeader is new for the retry.
  EXPECT_NE(headerOf(first.request, Http::kRequestIdHeader),
            headerOf(second.request, Http::kRequestIdHeader));
  respond(*second.handler, 200, "done");
  second.handler->onFinished();

  ASSERT_TRUE(handler->recording->waitForCompletion());
  EXPECT_EQ(1, handler->recording->completions);
  // Both bodies were announced to the handler, because a plain retry starts the body again; a
  // resumed one, as in the tests below, announces it once.
  EXPECT_EQ(2, handler->recording->bodyStarts);
  EXPECT_EQ("done", handler->recording->body);
  EXPECT_EQ(200, handler->recording->response->statusCode);
  // "busy" and "done" are 4 bytes each, so a count that ran on across the attempts would be 8.
  EXPECT_EQ(4u, handler->recording->response->bytesReceived);
}

TEST_F(HostTransportTest, GetAndHeadTravelAsThemselvesAnyOtherMethodAsPost) {
  Http::Request request(URI("http://127.0.0.1:1/x"));
  Http::download(request, std::make_shared<RecordingBufferedHandler>(), Http::kRequestIdHeader,
                 std::make_unique<Http::NoRetryPolicy>());
  // The method is given as text here, and the lower-case spelling is not taken for GET: it reaches
  // the host as kPost.
  Client::instance()->send("get", request, std::make_shared<RecordingHandler>(),
                           Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());
  Client::head(request, std::make_shared<RecordingHandler>(), Http::kRequestIdHeader,
               std::make_unique<Http::NoRetryPolicy>());
  // None of the three is answered. The indexes below rely on the sends reaching the host in the
  // order they were issued.
  ASSERT_TRUE(mHost->waitForSends(3));
  EXPECT_EQ(kGet, mHost->sendAt(0).request.method);
  EXPECT_EQ(kPost, mHost->sendAt(1).request.method);
  EXPECT_EQ(kHead, mHost->sendAt(2).request.method);
}

TEST_F(HostTransportTest, FailureNamesBecomeErrors) {
  struct Case {
    std::string name;
    Error::Code code;
    Error::NetworkError kind;
  };
  // CANCELLED is the one name with an error code of its own; the others share
  // kNetworkRequestFailed and differ in the network error. A name the engine does not know still
  // fails the request, with kNone as its kind.
  const std::vector<Case> cases = {
      {HttpResponseHandlerWrapper::TIMEOUT, Error::kNetworkRequestFailed,
       Error::NetworkError::kTimeout},
      {HttpResponseHandlerWrapper::CONNECTIONLOST, Error::kNetworkRequestFailed,
       Error::NetworkError::kConnectionLost},
      {HttpResponseHandlerWrapper::CANCELLED, Error::kNetworkRequestCancelled,
       Error::NetworkError::kCancelled},
      {HttpResponseHandlerWrapper::BADURL, Error::kNetworkRequestFailed,
       Error::NetworkError::kBadUrl},
      {HttpResponseHandlerWrapper::UNKNOWNHOST, Error::kNetworkRequestFailed,
       Error::NetworkError::kHostNotResolved},
      {"something else", Error::kNetworkRequestFailed, Error::NetworkError::kNone},
  };
  // Without retries each case makes one send, so send i belongs to case i.
  for (size_t i = 0; i < cases.size(); ++i) {
    auto handler = std::make_shared<RecordingHandler>();
    Client::get(Http::Request(URI("http://127.0.0.1:1/x")), handler, Http::kRequestIdHeader,
                std::make_unique<Http::NoRetryPolicy>());
    ASSERT_TRUE(mHost->waitForSends(i + 1));
    mHost->sendAt(i).handler->onError(cases[i].name);
    // Checked without waiting: the completion must have happened by the time onError returns.
    ASSERT_EQ(1, handler->recording->completions) << cases[i].name;
    EXPECT_EQ(cases[i].code, handler->recording->response->error.getCode()) << cases[i].name;
    EXPECT_EQ(cases[i].kind, handler->recording->response->error.getNetworkError())
        << cases[i].name;
  }
}

TEST_F(HostTransportTest, EveryTimedOutAttemptIsCountedAndCancelIsNeverRetried) {
  auto counter = std::make_shared<TimeoutCounter>();
  Metrics::setReporter(counter);
  // A streaming policy retries network failures: two time-outs, then a cancel.
  auto handler = std::make_shared<RecordingHandler>();
  Client::get(Http::Request(URI("http://127.0.0.1:1/x")), handler, Http::kRequestIdHeader,
              std::make_unique<Http::StreamingRetryPolicy>(60000));
  // Attempt 1 answers send 0 and attempt 2 answers send 1; each time-out must bring a further
  // send, which makes the third one below.
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_TRUE(mHost->waitForSends(attempt));
    mHost->sendAt(attempt - 1).handler->onError(HttpResponseHandlerWrapper::TIMEOUT);
  }
  ASSERT_TRUE(mHost->waitForSends(3));
  mHost->sendAt(2).handler->onError(HttpResponseHandlerWrapper::CANCELLED);
  // Retries go out on the IO pool. Draining it lets a wrongly scheduled fourth send show up before
  // the count is taken.
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  EXPECT_EQ(3u, mHost->sendCount());
  // Two time-outs and a cancel over three sends: the cancel must not add to the counter.
  EXPECT_EQ(2, counter->timeouts.load());
  EXPECT_EQ(1, handler->recording->completions);
  EXPECT_EQ(Error::kNetworkRequestCancelled, handler->recording->response->error.getCode());
  // The reporter was installed through a static call, not through the fixture, so the test has to
  // undo it itself.
  Metrics::shutdown();
}

// A body that breaks off is asked for the rest; only an answer whose own
// status and headers show it goes on from the byte asked for is taken as it
// (a host may leave both out).
TEST_F(HostTransportTest, ABrokenBodyGoesOnOnlyFromTheByteItStopped) {
  struct Case {
    const char* name;
    int status;                // of the resumed answer; left out when 0
    const char* contentRange;  // the headers are left out when null
    bool whole;
  };
  // The first answer delivers bytes 0 to 3, so a resumed one must start at 4. The last three cases
  // each fail to show that: one names byte 2, one has a status but no range, one has neither.
  const Case cases[] = {
      {"the rest", 206, "bytes 4-9/10", true},
      {"from another byte", 206, "bytes 2-9/10", false},
      {"headers left out", 206, nullptr, false},
      {"status and headers left out", 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The fake is shared by the cases, so each counts its sends from here: base is the index of
    // its first send and base + 1 that of the resumed one.
    const size_t base = mHost->sendCount();
    Http::Request request(URI("http://127.0.0.1:1/x"));
    request.addHeader("Range", "bytes=0-");
    auto handler = std::make_shared<RecordingHandler>();
    Client::get(request, handler, Http::kRequestIdHeader,
                std::make_unique<Http::StreamingRetryPolicy>(60000));
    ASSERT_TRUE(mHost->waitForSends(base + 1));
    auto wrapper = mHost->sendAt(base).handler;
    wrapper->onStatusCode(206);
    wrapper->onHeaders({{"Content-Range", {"bytes 0-9/10"}}});
    wrapper->onBodyStart();
    const std::string first = "some";
    wrapper->onData(reinterpret_cast<const uint8_t*>(first.data()), 4);
    wrapper->onError(HttpResponseHandlerWrapper::CONNECTIONLOST);

    ASSERT_TRUE(mHost->waitForSends(base + 2));
    FakeHostClient::Send resumed = mHost->sendAt(base + 1);
    // The caller's start of 0 plus the 4 bytes received gives 4, and the open end stays open.
    // Comparing the whole list of values also shows that the old Range was replaced rather than
    // joined by a second one.
    EXPECT_EQ(std::vector<std::string>{"bytes=4-"}, resumed.request.headers["Range"]);
    // With a part left out, the 206 and the "bytes 0-9/10" of the first answer must not stand in
    // for it.
    if (c.status != 0) resumed.handler->onStatusCode(c.status);
    if (c.contentRange) resumed.handler->onHeaders({{"Content-Range", {c.contentRange}}});
    resumed.handler->onBodyStart();
    const std::string rest = "thing";
    resumed.handler->onData(reinterpret_cast<const uint8_t*>(rest.data()), 5);
    resumed.handler->onFinished();

    ASSERT_EQ(1, handler->recording->completions);
    // The handler sees one body throughout, whether the rest was taken or refused.
    EXPECT_EQ(1, handler->recording->bodyStarts);
    EXPECT_EQ(206, handler->recording->response->statusCode);
    if (c.whole) {
      EXPECT_FALSE(handler->recording->response->error.isError());
      EXPECT_EQ("something", handler->recording->body);
    } else {
      EXPECT_EQ(Error::kPartialContentResponseFailed,
                handler->recording->response->error.getCode());
      // The refused bytes are withheld, but what arrived before the break stays with the handler.
      EXPECT_EQ("some", handler->recording->body);
    }
    // A refused answer is final even under a policy that retries lost connections, so no third
    // send may follow.
    ASSERT_TRUE(drain(Dispatcher::kIOThread));
    EXPECT_EQ(base + 2, mHost->sendCount());
    EXPECT_FALSE(log.containing("Http connectionLost").empty());
  }
}

TEST_F(HostTransportTest, AnInterruptedDownloadResumesWithTheRightRange) {
  struct Case {
    const char* callerRange;  // null: the caller asked for no range
    const char* resumedRange;
  };
  // Each first answer breaks off after 3000 bytes, and the new start is the caller's start plus
  // that: 0 + 3000 with the end 9999 kept, 5000 + 3000 with the end left open, and plain 3000
  // where no range was asked for.
  for (const Case& c : {Case{"bytes=0-9999", "bytes=3000-9999"}, Case{"bytes=5000-", "bytes=8000-"},
                        Case{nullptr, "bytes=3000-"}}) {
    const size_t base = mHost->sendCount();
    Http::Request request(URI("http://127.0.0.1:1/track"), "/tmp/plenkor-download");
    if (c.callerRange) request.addHeader("Range", c.callerRange);
    auto handler = std::make_shared<RecordingHandler>();
    Client::download(request, handler, Http::kRequestIdHeader,
                     std::make_unique<Http::StreamingRetryPolicy>(60000));
    ASSERT_TRUE(mHost->waitForSends(base + 1));
    auto wrapper = mHost->sendAt(base).handler;
    // The status fits the request: 206 to a caller who asked for a range, 200 to one who did not.
    respond(*wrapper, c.callerRange ? 206 : 200, std::string(3000, 'a'));
    wrapper->onError(HttpResponseHandlerWrapper::CONNECTIONLOST);

    ASSERT_TRUE(mHost->waitForSends(base + 2));
    FakeHostClient::Send resumed = mHost->sendAt(base + 1);
    EXPECT_EQ(Dispatcher::kIOThread, resumed.pool);
    EXPECT_EQ(std::vector<std::string>{c.resumedRange}, resumed.request.headers["Range"]);
    // This answer has no Content-Range, yet the download goes on with it: here the 206 is enough,
    // whereas the plain GET in the test above is refused without that header.
    respond(*resumed.handler, 206, std::string(7000, 'b'));
    resumed.handler->onFinished();

    ASSERT_EQ(1, handler->recording->completions);
    EXPECT_EQ(1, handler->recording->bodyStarts);
    // The count runs on across a resumption, 3000 + 7000, unlike a retry that starts the body
    // afresh.
    EXPECT_EQ(10000u, handler->recording->response->bytesReceived);
    EXPECT_EQ(std::string(3000, 'a') + std::string(7000, 'b'), handler->recording->body);
  }
}

TEST_F(HostTransportTest, AResumedDownloadRefusesAWholeBody) {
  Http::Request request(URI("http://127.0.0.1:1/track"), "/tmp/plenkor-download");
  auto handler = std::make_shared<RecordingHandler>();
  Client::download(request, handler, Http::kRequestIdHeader,
                   std::make_unique<Http::StreamingRetryPolicy>(60000));
  ASSERT_TRUE(mHost->waitForSends(1));
  respond(*mHost->sendAt(0).handler, 200, std::string(3000, 'a'));
  mHost->sendAt(0).handler->onError(HttpResponseHandlerWrapper::CONNECTIONLOST);
  ASSERT_TRUE(mHost->waitForSends(2));
  // A 200 means the body starts again at byte 0. Appended to the 3000 bytes already delivered it
  // would make 13000, with the beginning in twice.
  respond(*mHost->sendAt(1).handler, 200, std::string(10000, 'a'));
  mHost->sendAt(1).handler->onFinished();

  ASSERT_EQ(1, handler->recording->completions);
  EXPECT_EQ(Error::kPartialContentResponseFailed, handler->recording->response->error.getCode());
  EXPECT_EQ(3000u, handler->recording->body.size());
  // As with other refusals, the pool is drained first so that an unwanted third send would be
  // counted.
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  EXPECT_EQ(2u, mHost->sendCount());
}

TEST_F(HostTransportTest, ADownloadTakesNoErrorPageAsData) {
  // Counted as body, the page would be stored and would move the retry's Range.
  Http::Request request(URI("http://127.0.0.1:1/track"), "/tmp/plenkor-download");
  request.addHeader("Range", "bytes=0-9999");
  auto handler = std::make_shared<RecordingHandler>();
  Client::download(request, handler, Http::kRequestIdHeader,
                   std::make_unique<Http::StreamingRetryPolicy>(60000));
  ASSERT_TRUE(mHost->waitForSends(1));
  // The page is 10 bytes long; taken as data, it would turn the retry's range into
  // "bytes=10-9999".
  respond(*mHost->sendAt(0).handler, 500, "status 500");
  mHost->sendAt(0).handler->onFinished();
  ASSERT_TRUE(mHost->waitForSends(2));
  // Nothing was kept from the failed attempt, so the caller's range goes out again unchanged.
  EXPECT_EQ(std::vector<std::string>{"bytes=0-9999"}, mHost->sendAt(1).request.headers["Range"]);
  respond(*mHost->sendAt(1).handler, 206, std::string(10000, 'b'));
  mHost->sendAt(1).handler->onFinished();

  ASSERT_EQ(1, handler->recording->completions);
  EXPECT_EQ(std::string(10000, 'b'), handler->recording->body);
  EXPECT_EQ(10000u, handler->recording->response->bytesReceived);
}

// A bad length from the host costs that chunk alone: the request still finishes with what came
// before it.
TEST_F(HostTransportTest, ANegativeChunkLengthIsIgnored) {
  LogCapture log;
  auto handler = std::make_shared<RecordingHandler>();
  Client::get(Http::Request(URI("http://127.0.0.1:1/x")), handler, Http::kRequestIdHeader,
              std::make_unique<Http::NoRetryPolicy>());
  ASSERT_TRUE(mHost->waitForSends(1));
  auto wrapper = mHost->sendAt(0).handler;
  respond(*wrapper, 200, "abc");
  const uint8_t* data = reinterpret_cast<const uint8_t*>("xyz");
  // The pointer is valid and just the length is wrong. Converted to an unsigned size, -5 would
  // become an enormous count.
  wrapper->onData(data, -5);
  wrapper->onFinished();
  EXPECT_EQ("abc", handler->recording->body);
  EXPECT_EQ(3u, handler->recording->response->bytesReceived);
  EXPECT_FALSE(log.containing("Ignoring an HTTP data chunk of invalid length -5").empty());
}

TEST_F(HostTransportTest, CancelReachesTheHostAndStopsAWaitingRetry) {
  Http::Request request(URI("http://127.0.0.1:1/x"));
  auto handler = std::make_shared<RecordingHandler>();
  Client::get(request, handler, Http::kRequestIdHeader,
              std::make_unique<Http::ExponentialRetryPolicy>(1, 3600000, 3));
  ASSERT_TRUE(mHost->waitForSends(1));
  auto wrapper = mHost->sendAt(0).handler;
  // A 503 with headers and no body: the retry is decided from the status, and Retry-After sets its
  // delay.
  wrapper->onStatusCode(503);
  wrapper->onHeaders({{"Retry-After", {"600"}}});
  wrapper->onFinished();  // the retry now waits 600 s
  // The same request object is used for get and cancel, and its id is what the host is handed
  // below.
  Client::cancel(request);

  // No handler call follows the cancel in this test, so the completion has to come from the
  // engine, well before the 600 s are over.
  ASSERT_TRUE(handler->recording->waitForCompletion());
  EXPECT_EQ(Error::kNetworkRequestCancelled, handler->recording->response->error.getCode());
  ASSERT_TRUE(mHost->waitForCancels(1));
  EXPECT_EQ(std::vector<std::string>{Http::toString(request.id())}, mHost->cancels());
  // Lets a retry that the cancel set free, rather than stopped, reach the host before the sends
  // are counted.
  ASSERT_TRUE(drain(Dispatcher::kIOThread));
  EXPECT_EQ(1u, mHost->sendCount());
  // The cancel and the abandoned retry must not both report an end to the caller.
  EXPECT_EQ(1, handler->recording->completions);
}

}  // namespace
}  // namespace test
}  // namespace plenkor
