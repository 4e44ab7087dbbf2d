// What the built-in transport does against servers that stall, trickle,
// redirect elsewhere, insist on "Retry-After" or answer without end.
#include "http/HttpTestSupport.h"

#include "config/SettingsKeys.h"
#include "core/URI.h"
#include "network/ExponentialRetryPolicy.h"
#include "network/NoRetryPolicy.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"
#include "platform/http/CurlRequest.h"
#include "platform/http/HttpWorker.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plenkor {
namespace test {
namespace {

// A short receive time-out keeps the timed cases short; the body limit is
// small enough for a loopback body to pass it.
constexpr int kTimeoutSeconds = 2;
constexpr uint64_t kBodyLimit = 100000;

class TransportLimitsTest : public LoopbackClientFixture {
 protected:
  std::string settingsJson() const override {
    return "{\"zarnel\":{\"network\":{\"timeoutSeconds\":" + std::to_string(kTimeoutSeconds) +
           ",\"maxBufferedBodyBytes\":" + std::to_string(kBodyLimit) +
           ",\"retryPolicy\":{\"failure\":{\"retryIntervalMS\":20},"
           "\"streaming\":{\"retryIntervalMS\":20}}}}}";
  }

  std::shared_ptr<Recording> fetchWhole(const Http::Request& request,
                                        std::unique_ptr<Http::RetryPolicy> policy) {
    auto handler = std::make_shared<RecordingBodyHandler>();
    Http::get(request, handler, Http::kRequestIdHeader, std::move(policy));
    EXPECT_TRUE(handler->recording->waitForCompletion());
    return handler->recording;
  }

  std::shared_ptr<Recording> fetchWhole(const std::string& url) {
    return fetchWhole(Http::Request(URI(url)), std::make_unique<Http::NoRetryPolicy>());
  }

  // The headers of the one request the server journalled under the tag.
  static std::map<std::string, std::string> headersAt(const TestService& server,
                                                      const std::string& tag) {
    rapidjson::Document entries;
    entries.Parse(server.fetch("/_journal?tag=" + tag).c_str());
    std::map<std::string, std::string> headers;
    if (!entries.IsArray() || entries.Size() != 1) return headers;
    for (const auto& header : entries[0]["headers"].GetArray()) {
      headers[header[0].GetString()] = header[1].GetString();
    }
    return headers;
  }
};

// The limit is on silence, not on speed: it strikes when the time-out has
// passed without a byte, and never while bytes keep coming, however slowly.
TEST_F(TransportLimitsTest, TheReceiveTimeOutCountsTheSilenceSinceTheLastByte) {
  const int64_t limitMs = kTimeoutSeconds * 1000;
  auto stalled = fetchWhole(service().httpUrl("/bytes/100000?stall_after=1000&stall_ms=20000"));
  ASSERT_TRUE(stalled->response);
  EXPECT_EQ(Error::kNetworkRequestFailed, stalled->response->error.getCode());
  EXPECT_EQ(Error::NetworkError::kTimeout, stalled->response->error.getNetworkError());
  EXPECT_GE(stalled->response->durationMs, limitMs - 50);
  EXPECT_LE(stalled->response->durationMs, limitMs + 700);

  // Under one byte per second, three quarters of the time-out apart.
  auto trickle = fetchWhole(service().httpUrl("/bytes/3?gap_ms=1500"));
  ASSERT_TRUE(trickle->response);
  EXPECT_FALSE(trickle->response->error.isError()) << trickle->response->error;
  EXPECT_EQ(200, trickle->response->statusCode);
  EXPECT_EQ(3u, trickle->body.size());
  EXPECT_GE(trickle->response->durationMs, 2900);
}

// An answer that gives up on a trickle (a plain file streamed, a media
// segment): its body or its headers at one byte a second end after one
// silence limit as an answer that never arrives whole, told as a time-out,
// where the plain silence limit would let them go on for ever, on a new
// connection or on one kept alive from an earlier answer; a body that comes
// slowly but at a real pace still arrives whole. An answer gone silent after
// its headers is no trickle: the silence limit ends it as a lost one, which
// a retrying policy asks again.
TEST_F(TransportLimitsTest, ATrickleEndsAfterASilenceLimitWhenTheRequestGivesUpOnIt) {
  enum class Ends { kWhole, kAsTrickle, kAsSilence };
  const struct {
    const char* path;
    Ends ends;
    // An answer fetched just before on the same server, its connection kept.
    bool afterAnother;
  } cases[] = {
      {"/bytes/1000?gap_ms=1000", Ends::kAsTrickle, false},
      {"/bytes/10?header_gap_ms=1000", Ends::kAsTrickle, false},
      {"/bytes/10?header_gap_ms=1000", Ends::kAsTrickle, true},
      {"/bytes/1000?stall_after=0&stall_ms=20000", Ends::kAsSilence, true},
      {"/bytes/90000?rate=30000", Ends::kWhole, false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string(each.path) + (each.afterAnother ? " after another" : ""));
    if (each.afterAnother) {
      const auto before = fetchWhole(service().httpUrl("/bytes/10"));
      ASSERT_TRUE(before->response);
      ASSERT_FALSE(before->response->error.isError()) << before->response->error;
    }
    auto policy = std::make_unique<Http::NoRetryPolicy>();
    policy->setGivesUpOnTrickle(true);
    const auto seen =
        fetchWhole(Http::Request(URI(service().httpUrl(each.path))), std::move(policy));
    ASSERT_TRUE(seen->response);
    if (each.ends == Ends::kWhole) {
      EXPECT_FALSE(seen->response->error.isError()) << seen->response->error;
      EXPECT_EQ(90000u, seen->body.size());
      continue;
    }
    EXPECT_EQ(each.ends == Ends::kAsTrickle ? Error::kPartialContentResponseFailed
                                            : Error::kNetworkRequestFailed,
              seen->response->error.getCode())
        << seen->response->error;
    EXPECT_EQ(Error::NetworkError::kTimeout, seen->response->error.getNetworkError());
    EXPECT_GE(seen->response->durationMs, kTimeoutSeconds * 1000 - 100);
  }
}

// An exchange on a worker of its own whose clock stands still but for the
// steps the test takes: the clock moves on by each byte's share of a pace
// once `paced` is set, so every verdict follows from the bytes alone.
class ClockedExchange : public CurlRequestEvents {
 public:
  ClockedExchange() : mWorker(std::make_shared<HttpWorker>(mClock)) {
    mClock.freeze();
    mWorker->start("ClockedExchange");
  }
  ~ClockedExchange() override {
    runOnWorker([this](const HttpWorkerTurn&) { mRequest.reset(); });
    mWorker->stop();
  }

  TestClock& clock() { return mClock; }

  // Sends a GET that gives up on a trickle, with the product's own time-outs.
  void get(const std::string& url) {
    runOnWorker([this, url](const HttpWorkerTurn&) PLENKOR_REQUIRES(HttpWorkerThread::current) {
      mRequest = std::make_unique<CurlRequest>(mWorker, *this);
      std::string error;
      EXPECT_TRUE(mRequest->open("GET", url, error)) << error;
      mRequest->setProxy("", "");
      mRequest->setTimeouts(settings::kNetworkTimeoutSeconds.defaultValue);
      mRequest->setGivesUpOnTrickle(true);
      EXPECT_TRUE(mRequest->send("", error)) << error;
    });
  }

  // From now on each byte moves the clock on by `secondsPerByte`.
  void pace(double secondsPerByte) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSecondsPerByte = secondsPerByte;
  }

  // Runs the command on the worker between its steps and waits for it: any
  // exchange's step under way when it was posted has ended by then.
  void runOnWorker(HttpWorker::TurnCommand command) {
    std::promise<void> ran;
    std::future<void> done = ran.get_future();
    ASSERT_TRUE(mWorker->post([&command, &ran](const HttpWorkerTurn& turn) {
      command(turn);
      ran.set_value();
    }));
    ASSERT_EQ(std::future_status::ready, done.wait_for(kPoolTimeout));
  }

  bool waitFor(size_t bodyBytes) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kPoolTimeout,
                             [&] { return mEnded || mBody.size() >= bodyBytes; });
  }
  bool waitForEnd() {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, kPoolTimeout, [&] { return mEnded; });
  }
  size_t bodySize() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBody.size();
  }
  std::optional<TransportFailure> failure() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFailure;
  }

 private:
  bool onResponseStart(int, const std::string&) override { return true; }
  bool onResponseData(const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mBody.append(reinterpret_cast<const char*>(data), length);
    mClock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(mSecondsPerByte * static_cast<double>(length))));
    mChanged.notify_all();
    return true;
  }
  void onResponseFinished() override { end(std::nullopt); }
  void onError(const TransportFailure& failure) override { end(failure); }
  void end(std::optional<TransportFailure> failure) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEnded = true;
    mFailure = std::move(failure);
    mChanged.notify_all();
  }

  TestClock mClock;
  std::shared_ptr<HttpWorker> mWorker;
  std::unique_ptr<CurlRequest> mRequest;  // on the worker only
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::string mBody;
  double mSecondsPerByte = 0;
  bool mEnded = false;
  std::optional<TransportFailure> mFailure;
};

// A body that falls silent for most of a silence limit and then comes back
// is judged by its pace since it came back, not by the few bytes the window
// held when it ended just after: the rest at once or at a real pace arrives
// whole, a trickle after the silence still ends as one.
TEST_F(TransportLimitsTest, ABodyBackFromASilenceIsJudgedByItsPaceSince) {
  const struct {
    const char* name;
    size_t length;
    const char* serverPace;  // the server's pace after the silence, as a query
    double secondsPerByte;   // the clock's pace after the silence
    bool whole;
  } cases[] = {
      {"the rest at once", 400, "", 0.002, true},
      {"the rest at a real pace", 12000, "rate=3000", 0.001, true},
      {"a trickle", 60, "gap_ms=50", 1.0, false},
  };
  const std::chrono::milliseconds limit =
      std::chrono::seconds(settings::kNetworkTimeoutSeconds.defaultValue);
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string path = "/bytes/" + std::to_string(each.length);
    // One body byte goes out with the headers; the rest waits for the
    // silence to pass.
    service().fetch("/_hold?prefix=" + path + "&after=1&ms=600000");
    ClockedExchange exchange;
    exchange.get(service().httpUrl(path + "?" + each.serverPace));
    ASSERT_TRUE(exchange.waitFor(1));
    // The step that took the first byte in has measured it.
    exchange.runOnWorker([](const HttpWorkerTurn&) {});
    exchange.clock().advance(limit * 19 / 20);
    exchange.pace(each.secondsPerByte);
    service().fetch("/_hold?prefix=" + path + "&ms=0");
    ASSERT_TRUE(exchange.waitForEnd());
    const std::optional<TransportFailure> failure = exchange.failure();
    if (each.whole) {
      EXPECT_FALSE(failure) << failure->description;
      EXPECT_EQ(each.length, exchange.bodySize());
    } else {
      ASSERT_TRUE(failure);
      EXPECT_EQ(TransportFailure::Kind::kTimeout, failure->kind) << failure->description;
      EXPECT_TRUE(failure->hopelessPace) << failure->description;
      EXPECT_LT(exchange.bodySize(), each.length);
    }
  }
}

// An answer whose body falls silent before its first byte, for longer than
// two silence limits but within the budget a broken body is given, arrives
// whole: the re-ask for the whole answer waits out the rest of the budget as
// a re-ask for the rest would. The budget's clock stands still, so it is the
// server's silence alone that decides.
TEST_F(TransportLimitsTest, AReAskAfterABodyThatNeverStartedWaitsOutTheBudget) {
  httpTestClock().freeze();
  struct RestoreClock {
    ~RestoreClock() { httpTestClock().follow(); }
  } restore;
  const std::string path = "/bytes/4321";
  const int silenceMs = kTimeoutSeconds * 1000 * 5 / 2;
  service().fetch("/_hold?prefix=" + path + "&after=0&ms=" + std::to_string(silenceMs));
  const auto seen = fetchWhole(Http::Request(URI(service().httpUrl(path + "?tag=never-started"))),
                               std::make_unique<Http::StreamingRetryPolicy>(60000));
  service().fetch("/_hold?prefix=" + path + "&ms=0");
  ASSERT_TRUE(seen->response);
  EXPECT_FALSE(seen->response->error.isError()) << seen->response->error;
  EXPECT_EQ(4321u, seen->body.size());
  EXPECT_EQ(2u, journal("never-started").Size()) << "asked once again, and waited";
}

TEST_F(TransportLimitsTest, WaitsAskedForByRetryAfterAreBounded) {
  // "Retry-After: 0" is not a retry of the back-off, whose three retries
  // would otherwise never run out.
  const std::string url = service().httpUrl("/echo?tag=retry-after-0&status=503&retry_after=0");
  auto seen = fetchWhole(Http::Request(URI(url)),
                         std::make_unique<Http::ExponentialRetryPolicy>(1, 60000, 3));
  ASSERT_TRUE(seen->response);
  EXPECT_EQ(503, seen->response->statusCode);
  EXPECT_EQ(11u, journalSize("retry-after-0")) << "the first attempt and ten waits";
}

// The access token, the request signature and any header named for a
// secret stay with the origin they were made for.
TEST_F(TransportLimitsTest, CredentialHeadersDoNotFollowARedirectToAnotherOrigin) {
  TestService other;
  auto request = [](const std::string& url) {
    Http::Request made{URI(url)};
    made.addHeader("x-tvn-access-token", "TOKEN");
    made.addHeader("X-Ktq-Signature", "SIGNATURE");
    made.addHeader("Authorization", "Bearer BEARER");
    made.addHeader("X-Upload-Token", "CUSTOM");
    made.addHeader("X-Custom", "plain");
    return made;
  };
  const std::string elsewhere = other.httpUrl("/echo?tag=cross-origin");
  const std::string redirect = service().httpUrl("/_redirect?to=" + percentEncode(elsewhere, "/:"));
  auto crossed = fetchWhole(request(redirect), std::make_unique<Http::NoRetryPolicy>());
  ASSERT_TRUE(crossed->response);
  EXPECT_EQ(200, crossed->response->statusCode);
  const auto arrived = headersAt(other, "cross-origin");
  EXPECT_EQ(1u, arrived.count("X-Custom"));
  for (const char* name :
       {"x-tvn-access-token", "X-Ktq-Signature", "Authorization", "X-Upload-Token"}) {
    EXPECT_EQ(0u, arrived.count(name)) << name;
  }

  auto stayed = fetchWhole(
      request(service().httpUrl("/_redirect?to=" + percentEncode("/echo?tag=same-origin", "/:"))),
      std::make_unique<Http::NoRetryPolicy>());
  ASSERT_TRUE(stayed->response);
  EXPECT_EQ(200, stayed->response->statusCode);
  const auto kept = headersAt(service(), "same-origin");
  EXPECT_EQ("TOKEN", kept.count("x-tvn-access-token") ? kept.at("x-tvn-access-token") : "");
  EXPECT_EQ("SIGNATURE", kept.count("X-Ktq-Signature") ? kept.at("X-Ktq-Signature") : "");
  EXPECT_EQ("CUSTOM", kept.count("X-Upload-Token") ? kept.at("X-Upload-Token") : "");
}

TEST_F(TransportLimitsTest, RedirectsKeepOrDropTheMethodAsTheirCodeSays) {
  // Posts are signed and state their own length and type, as the service
  // clients' are; a redirect that turns one into a GET leaves the body and
  // the headers that describe it behind, and keeps the rest.
  struct Case {
    const char* code;
    const char* method;
    const char* expectedMethod;
  };
  const Case cases[] = {{"302", "POST", "GET"},
                        {"303", "POST", "GET"},
                        {"307", "POST", "POST"},
                        {"308", "POST", "POST"},
                        {"301", "GET", "GET"}};
  const std::string body = "{\"a\":1}";
  for (const Case& c : cases) {
    const std::string tag = std::string("method-") + c.code;
    const std::string url = service().httpUrl("/_redirect?code=" + std::string(c.code) +
                                              "&to=" + percentEncode("/echo?tag=" + tag, "/:"));
    auto handler = std::make_shared<RecordingBodyHandler>();
    Http::Request request{URI(url)};
    const bool post = std::string(c.method) == "POST";
    if (post) {
      request.setBody(body);
      request.addHeader("Content-Length", std::to_string(body.size()));
      request.addHeader("Content-Type", "application/json");
      request.addHeader("X-Ktq-Signature", "SIGNATURE");
      Http::post(request, handler, Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());
    } else {
      Http::get(request, handler, Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());
    }
    ASSERT_TRUE(handler->recording->waitForCompletion()) << c.code;
    EXPECT_EQ(200, handler->recording->response->statusCode) << c.code;
    EXPECT_FALSE(handler->recording->response->error.isError()) << c.code;
    rapidjson::Document entries = journal(tag);
    ASSERT_TRUE(entries.IsArray() && entries.Size() == 1) << c.code;
    EXPECT_STREQ(c.expectedMethod, entries[0]["method"].GetString()) << c.code;
    if (!post) continue;
    const auto arrived = headersAt(service(), tag);
    const bool keptBody = std::string(c.expectedMethod) == "POST";
    EXPECT_EQ(keptBody ? body.size() : 0u, entries[0]["bodyLength"].GetUint()) << c.code;
    EXPECT_EQ(keptBody ? 1u : 0u, arrived.count("Content-Length")) << c.code;
    EXPECT_EQ(keptBody ? 1u : 0u, arrived.count("Content-Type")) << c.code;
    EXPECT_EQ(1u, arrived.count("X-Ktq-Signature")) << c.code;
  }
}

TEST_F(TransportLimitsTest, ARedirectFromHttpsToHttpIsRefused) {
  ScopedEnvironment ca("SSL_CERT_FILE", service().caFile().c_str());
  const std::string plain = service().httpUrl("/echo?tag=downgraded");
  auto seen = fetchWhole(service().httpsUrl("/_redirect?to=" + percentEncode(plain, "/:")));
  ASSERT_TRUE(seen->response);
  EXPECT_EQ(Error::kNetworkRequestFailed, seen->response->error.getCode());
  EXPECT_EQ(0u, journalSize("downgraded"));
}

TEST_F(TransportLimitsTest, BodiesHeldInMemoryAreLimitedButStreamedOnesAreNot) {
  LogCapture log;
  auto atLimit = fetchWhole(service().httpUrl("/bytes/" + std::to_string(kBodyLimit)));
  ASSERT_TRUE(atLimit->response);
  EXPECT_FALSE(atLimit->response->error.isError());
  EXPECT_EQ(kBodyLimit, atLimit->body.size());

  auto over =
      fetchWhole(service().httpUrl("/bytes/" + std::to_string(kBodyLimit * 3) + "?token=SECRET"));
  ASSERT_TRUE(over->response);
  EXPECT_EQ(Error::kUnrecognizedResponseStructure, over->response->error.getCode());
  EXPECT_EQ(200, over->response->statusCode);
  EXPECT_TRUE(over->body.empty());
  const auto lines = log.containing("exceeds the limit of 100000 bytes");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(std::string::npos, lines[0].message.find("SECRET")) << lines[0].message;

  auto handler = std::make_shared<RecordingBufferedHandler>();
  Http::get(Http::Request(URI(service().httpUrl("/bytes/" + std::to_string(kBodyLimit * 3)))),
            handler, Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());
  ASSERT_TRUE(handler->recording->waitForCompletion());
  EXPECT_FALSE(handler->recording->response->error.isError());
  EXPECT_EQ(kBodyLimit * 3, handler->recording->body.size());
  EXPECT_TRUE(matchesPattern(handler->recording->body, 0));
}

// A small answer (a service call, a manifest, a licence) has a deadline of
// its own beside the silence limit; here 1.5 s, well under the answer's
// pace, and the silence limit of 2 s well above the gaps between bytes.
class RequestDeadlineTest : public LoopbackClientFixture {
 protected:
  std::string settingsJson() const override {
    return "{\"zarnel\":{\"network\":{\"timeoutSeconds\":" + std::to_string(kTimeoutSeconds) +
           ",\"requestDeadlineMS\":1500}}}";
  }
};

TEST_F(RequestDeadlineTest, AnAnswerAtOneBytePerSecondEndsAtItsDeadlineAsATimeOut) {
  LogCapture log;
  auto handler = std::make_shared<RecordingBodyHandler>();
  Http::get(Http::Request(URI(service().httpUrl("/bytes/1000?gap_ms=1000"))), handler,
            Http::kRequestIdHeader, std::make_unique<Http::ExponentialRetryPolicy>());
  ASSERT_TRUE(handler->recording->waitForCompletion());
  const auto& response = handler->recording->response;
  ASSERT_TRUE(response);
  EXPECT_EQ(Error::kNetworkRequestFailed, response->error.getCode());
  EXPECT_EQ(Error::NetworkError::kTimeout, response->error.getNetworkError());
  // Told once as the request's failure, naming the attempt's cause.
  size_t told = 0;
  for (const CapturedRecord& record : log.containing("no complete answer within 1500 ms")) {
    if (record.level == PlayerLogLevel::Error) ++told;
  }
  EXPECT_EQ(1u, told);
  EXPECT_TRUE(log.containing("no data received").empty());
}

// Header lines that arrive a byte at a time are not silence: the slowest
// line here takes over twice the silence limit, and the answer completes, on
// a new connection and on one kept alive from an answer before it.
class SlowHeadersTest : public LoopbackClientFixture {
 protected:
  std::string settingsJson() const override {
    return "{\"zarnel\":{\"network\":{\"timeoutSeconds\":1}}}";
  }

  std::shared_ptr<Recording> fetch(const std::string& path) {
    auto handler = std::make_shared<RecordingBodyHandler>();
    Http::get(Http::Request(URI(service().httpUrl(path))), handler, Http::kRequestIdHeader,
              std::make_unique<Http::NoRetryPolicy>());
    EXPECT_TRUE(handler->recording->waitForCompletion());
    return handler->recording;
  }
};

TEST_F(SlowHeadersTest, HeadersSentAByteAtATimeAreNotSilence) {
  for (const bool afterAnother : {false, true}) {
    SCOPED_TRACE(afterAnother ? "on a kept connection" : "on a new connection");
    if (afterAnother) {
      const auto before = fetch("/bytes/10");
      ASSERT_TRUE(before->response);
      ASSERT_FALSE(before->response->error.isError()) << before->response->error;
    }
    const auto seen = fetch("/bytes/10?header_gap_ms=60");
    ASSERT_TRUE(seen->response);
    EXPECT_FALSE(seen->response->error.isError()) << seen->response->error;
    EXPECT_EQ(200, seen->response->statusCode);
    EXPECT_EQ(10u, seen->body.size());
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
