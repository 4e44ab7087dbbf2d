// The built-in transport through the request front, against the loopback service.
#include "http/HttpTestSupport.h"

#include "core/URI.h"
#include "network/ClientImpl.h"
#include "network/ExponentialRetryPolicy.h"
#include "network/NoRetryPolicy.h"
#include "network/RequestFront.h"
#include "network/StreamingRetryPolicy.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace plenkor {
namespace test {
namespace {

using Http::Client;

// Makes a new request with an identifier of its own. A test that wants to cancel keeps the
// returned object, because the cancel is given that same request.
Http::Request requestFor(const std::string& url) { return Http::Request(URI(url)); }

// Runs on the fixture's own settings, unlike BrokenBodyTest below. Many tests here shut the client
// down before they read their counts: a completion is delivered before shutdown returns, so a
// second one would already show.
class BuiltInTransportTest : public LoopbackClientFixture {};

TEST_F(BuiltInTransportTest, GetCarriesHeadersAndDeliversOneCompletion) {
  Http::Request request = requestFor(service().httpUrl("/echo?tag=get-basic"));
  // The same name is added twice on purpose: both values must reach the service, in the order they
  // were added, and not be merged or replaced.
  request.addHeader("X-Custom", "one");
  request.addHeader("X-Custom", "two");
  auto handler = std::make_shared<RecordingBodyHandler>();
  Http::get(request, handler, Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());

  ASSERT_TRUE(handler->recording->waitForCompletion());
  Recording& seen = *handler->recording;
  ASSERT_TRUE(seen.response);
  EXPECT_FALSE(seen.response->error.isError());
  EXPECT_EQ(200, seen.response->statusCode);
  EXPECT_EQ("application/json", seen.header("Content-Type"));
  // The completion counts the header block as well as the body.
  EXPECT_GT(seen.response->bytesReceived, seen.body.size());

  rapidjson::Document echoed;
  echoed.Parse(seen.body.c_str());
  ASSERT_TRUE(echoed.IsObject()) << seen.body;
  EXPECT_STREQ("GET", echoed["method"].GetString());
  std::vector<std::string> custom;
  // The echo lists headers as pairs of name and value, so a repeated name keeps each of its
  // values. Collecting them in order lets one comparison check number, values and order.
  for (const auto& header : echoed["headers"].GetArray()) {
    if (std::string("X-Custom") == header[0].GetString()) custom.push_back(header[1].GetString());
  }
  EXPECT_EQ((std::vector<std::string>{"one", "two"}), custom);
  const std::string id = journalHeader("get-basic", 0, Http::kRequestIdHeader);
  EXPECT_EQ(36u, id.size());
  EXPECT_NE(Http::toString(request.id()), id) << "each attempt carries a fresh identifier";

  Client::shutdown();
  EXPECT_EQ(1, seen.completions);
}

TEST_F(BuiltInTransportTest, PostSendsItsBodyAsItIs) {
  Http::Request request = requestFor(service().httpUrl("/echo?tag=post"));
  // The two escaped bytes are one accented letter in UTF-8, so a transport that changed the
  // encoding or counted characters as bytes would fail the comparison. The "v" that follows is no
  // hex digit, so the second escape ends where it should.
  const std::string body = "{\"deviceId\":\"d\xC3\xA9vice\",\"n\":1}";
  request.setBody(body);
  request.addHeader("Content-Type", "application/json");
  auto handler = std::make_shared<RecordingBodyHandler>();
  Http::post(request, handler, Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());

  ASSERT_TRUE(handler->recording->waitForCompletion());
  rapidjson::Document echoed;
  echoed.Parse(handler->recording->body.c_str());
  ASSERT_TRUE(echoed.IsObject());
  EXPECT_STREQ("POST", echoed["method"].GetString());
  EXPECT_EQ(body, echoed["body"].GetString());
}

// A status is part of a finished answer, not a failure of the transport: the handler gets the
// number with no error set. The policy without retries makes the first 500 the final result.
TEST_F(BuiltInTransportTest, StatusesAreNotTurnedIntoErrors) {
  struct Case {
    const char* query;
    uint16_t status;
  };
  for (const Case& c :
       {Case{"status=404", 404}, Case{"status=500", 500}, Case{"status=204", 204}}) {
    auto handler = std::make_shared<RecordingBodyHandler>();
    Http::get(requestFor(service().httpUrl(std::string("/echo?") + c.query)), handler,
              Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());
    ASSERT_TRUE(handler->recording->waitForCompletion()) << c.query;
    EXPECT_FALSE(handler->recording->response->error.isError()) << c.query;
    EXPECT_EQ(c.status, handler->recording->response->statusCode) << c.query;
  }
}

// The script answers 503 twice and then 200, so three attempts are made but one completion is
// delivered. The body must be 5000 bytes at the end: what came with a failed attempt may not stay
// in front of the good one.
TEST_F(BuiltInTransportTest, ServerErrorsAreRetriedWithOneBodyStartPerAttempt) {
  const std::string url =
      service().httpUrl("/bytes/5000?tag=retry503&script=retry503&steps=503,503,200");
  auto handler = std::make_shared<RecordingBufferedHandler>();
  Http::get(requestFor(url), handler, Http::kRequestIdHeader,
            std::make_unique<Http::ExponentialRetryPolicy>(1, 60000, 3));

  ASSERT_TRUE(handler->recording->waitForCompletion());
  Client::shutdown();
  Recording& seen = *handler->recording;
  EXPECT_EQ(1, seen.completions);
  EXPECT_EQ(3, seen.bodyStarts);
  EXPECT_EQ(200, seen.response->statusCode);
  EXPECT_EQ(5000u, seen.body.size());
  EXPECT_TRUE(matchesPattern(seen.body, 0));

  ASSERT_EQ(3u, journalSize("retry503"));
  std::set<std::string> ids;
  // A set drops repeats, so three attempts sharing an identifier would leave fewer than three
  // entries.
  for (size_t i = 0; i < 3; ++i) ids.insert(journalHeader("retry503", i, Http::kRequestIdHeader));
  EXPECT_EQ(3u, ids.size()) << "every attempt carries a different identifier";
}

TEST_F(BuiltInTransportTest, CancelInFlightCompletesOnceAsCancelled) {
  // A streaming policy would retry a network failure: a cancel must not be one.
  Http::Request request = requestFor(service().httpUrl("/bytes/100000?stall_after=1000"));
  auto handler = std::make_shared<RecordingHandler>();
  Client::get(request, handler, Http::kRequestIdHeader,
              std::make_unique<Http::StreamingRetryPolicy>(60000));
  // The service stalls after 1000 of the 100000 bytes. Waiting for data first makes sure that the
  // cancel hits a running transfer and not one that has yet to start or is already done.
  ASSERT_TRUE(handler->recording->waitForData());

  Client::cancel(request);
  ASSERT_TRUE(handler->recording->waitForCompletion());
  Client::shutdown();
  Recording& seen = *handler->recording;
  EXPECT_EQ(1, seen.completions);
  EXPECT_EQ(Error::kNetworkRequestCancelled, seen.response->error.getCode());
  EXPECT_EQ(Error::NetworkError::kCancelled, seen.response->error.getNetworkError());
  // One body start shows that the cancel did not lead to another attempt, although the policy
  // would allow one.
  EXPECT_EQ(1, seen.bodyStarts);
}

TEST_F(BuiltInTransportTest, CancelFromInsideADataCallbackStopsTheData) {
  // The body is far larger than one delivery, so plenty of data is still to come when the first
  // callback cancels.
  Http::Request request = requestFor(service().httpUrl("/bytes/20000000"));
  auto handler = std::make_shared<RecordingHandler>();
  // The hook writes these two from the client's callback, and the test reads the count once
  // shutdown has returned, so plain variables are enough. The hook holds references to them, so
  // they have to outlive the request.
  int dataAfterCancel = 0;
  bool cancelled = false;
  handler->onDataHook = [&](const Http::Request& delivered) {
    if (cancelled) {
      ++dataAfterCancel;
      return;
    }
    cancelled = true;
    Client::cancel(delivered);
    EXPECT_TRUE(delivered.isCancelled()) << "data parsers see the mark at once";
  };
  Client::get(request, handler, Http::kRequestIdHeader,
              std::make_unique<Http::StreamingRetryPolicy>(60000));

  ASSERT_TRUE(handler->recording->waitForCompletion());
  Client::shutdown();
  EXPECT_EQ(1, handler->recording->completions);
  // The callback that cancelled is the single one: data already received or still arriving is
  // dropped, not handed over.
  EXPECT_EQ(1, handler->recording->dataCalls);
  EXPECT_EQ(0, dataAfterCancel);
  EXPECT_EQ(Error::kNetworkRequestCancelled, handler->recording->response->error.getCode());
}

// The second request is made while the client is still inside the first one's completion, so the
// client must accept a call from its own callback. Since the second exists only through the first,
// waiting for the second covers both.
TEST_F(BuiltInTransportTest, ARequestIssuedFromACompletionRuns) {
  auto second = std::make_shared<RecordingBodyHandler>();
  const std::string secondUrl = service().httpUrl("/echo?tag=from-completion");
  auto first = std::make_shared<RecordingHandler>();
  first->onCompleteHook = [&](const Http::Request&, const Http::Response&) {
    Http::get(requestFor(secondUrl), second, Http::kRequestIdHeader,
              std::make_unique<Http::NoRetryPolicy>());
  };
  Client::get(requestFor(service().httpUrl("/bytes/10")), first, Http::kRequestIdHeader,
              std::make_unique<Http::NoRetryPolicy>());

  ASSERT_TRUE(second->recording->waitForCompletion());
  Client::shutdown();
  EXPECT_EQ(1, first->recording->completions);
  EXPECT_EQ(1, second->recording->completions);
  EXPECT_EQ(200, second->recording->response->statusCode);
}

// Four stalled transfers with a policy that would retry are running when shutdown comes. It has to
// end them as cancelled, once each, and not leave them to their retries.
TEST_F(BuiltInTransportTest, ShutdownEndsRunningRequestsOnceEach) {
  std::vector<std::shared_ptr<RecordingHandler>> handlers;
  for (int i = 0; i < 4; ++i) {
    auto handler = std::make_shared<RecordingHandler>();
    Client::get(requestFor(service().httpUrl("/bytes/100000?stall_after=10")), handler,
                Http::kRequestIdHeader, std::make_unique<Http::StreamingRetryPolicy>(60000));
    handlers.push_back(handler);
  }
  // Each transfer must have delivered data before shutdown, or the test might end requests that
  // had not yet started.
  for (const auto& handler : handlers) ASSERT_TRUE(handler->recording->waitForData());

  Client::shutdown();
  for (const auto& handler : handlers) {
    // Delivered before shutdown returned.
    EXPECT_EQ(1, handler->recording->completions);
    EXPECT_EQ(Error::kNetworkRequestCancelled, handler->recording->response->error.getCode());
  }
  EXPECT_FALSE(Client::isInitialized());

  // The capture starts after shutdown, so the line looked for can come just from the late request.
  // That request gets no completion: a caller who uses the client after shutdown learns of it
  // through the log alone.
  LogCapture log;
  auto late = std::make_shared<RecordingHandler>();
  Client::get(requestFor(service().httpUrl("/bytes/10")), late, Http::kRequestIdHeader,
              std::make_unique<Http::NoRetryPolicy>());
  EXPECT_FALSE(
      log.containing("Attempted to make a get request with an uninitialized HTTP Client.").empty());
  EXPECT_EQ(0, late->recording->completions);
  Client::shutdown();  // a second shutdown does nothing
}

TEST_F(BuiltInTransportTest, CancelDuringTheRetryDelayStopsTheRestart) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture log;
  // The service answers 503 and asks for a long wait, so the request sits in its retry delay for
  // longer than the test runs and the cancel is bound to fall inside it.
  Http::Request request =
      requestFor(service().httpUrl("/bytes/10?tag=cancel-delay&status=503&retry_after=600"));
  auto handler = std::make_shared<RecordingHandler>();
  Client::get(request, handler, Http::kRequestIdHeader,
              std::make_unique<Http::ExponentialRetryPolicy>(1, 3600000, 3));
  // This line in the log is the sign that the first attempt is over and the delay has begun.
  // Cancelling before it would test a running transfer instead.
  ASSERT_TRUE(log.waitFor("Retrying the HTTP request to", kPoolTimeout));

  Client::cancel(request);
  ASSERT_TRUE(handler->recording->waitForCompletion());
  Client::shutdown();
  EXPECT_EQ(Error::kNetworkRequestCancelled, handler->recording->response->error.getCode());
  // One entry in the journal means that the cancelled request was not sent a second time.
  EXPECT_EQ(1u, journalSize("cancel-delay"));
}

// A cancel that comes after the end (a handler that gave up on the body) is
// ordinary: told at info level, never as a warning.
TEST_F(BuiltInTransportTest, CancelOfAFinishedRequestIsIgnoredAndToldAtInfo) {
  Http::Request request = requestFor(service().httpUrl("/bytes/10"));
  auto handler = std::make_shared<RecordingHandler>();
  Client::get(request, handler, Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());
  ASSERT_TRUE(handler->recording->waitForCompletion());
  ASSERT_TRUE(drain(Dispatcher::kIOThread));

  LogCapture log;
  // The table entry goes right after the completion, on the worker.
  const auto deadline = std::chrono::steady_clock::now() + kPoolTimeout;
  // The completion reaches the test a little before the entry leaves the table. A cancel in that
  // gap would still find the request and the expected line would not be logged. If the entry stays
  // past the deadline, the loop ends and the count of lines fails the test.
  while (Client::instance()->pendingCount() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Client::cancel(request);
  const std::vector<CapturedRecord> told = log.containing(
      "No pending HTTP request with ID " + Http::toString(request.id()) + ". Ignoring cancel.");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, PlayerLogLevel::Info);
  EXPECT_EQ(1, handler->recording->completions);
}

// The service drops the first answer after 30000 of 100000 bytes. The second attempt asks for
// "bytes=30000-", gets the other 70000 with status 206, and the handler adds them to what it has,
// so the body is whole with a single start.
TEST_F(BuiltInTransportTest, AnInterruptedDownloadResumesWithARange) {
  const std::string url =
      service().httpUrl("/bytes/100000?tag=resume&script=resume&steps=drop_after:30000,pass");
  Http::Request request(URI(url), "/tmp/plenkor-resume-target");
  auto handler = std::make_shared<RecordingHandler>();
  Client::download(request, handler, Http::kRequestIdHeader,
                   std::make_unique<Http::StreamingRetryPolicy>(60000));

  ASSERT_TRUE(handler->recording->waitForCompletion());
  Client::shutdown();
  Recording& seen = *handler->recording;
  EXPECT_FALSE(seen.response->error.isError());
  EXPECT_EQ(206, seen.response->statusCode);
  EXPECT_EQ(1, seen.bodyStarts) << "the handler keeps what the first attempt gave";
  EXPECT_EQ(100000u, seen.body.size());
  EXPECT_TRUE(matchesPattern(seen.body, 0));
  ASSERT_EQ(2u, journalSize("resume"));
  EXPECT_EQ("", journalHeader("resume", 0, "Range"));
  EXPECT_EQ("bytes=30000-", journalHeader("resume", 1, "Range"));
}

// The second attempt is answered with the whole body although a range was asked for. Adding it to
// the first 30000 bytes would give 130000 with the start repeated, so the download ends with an
// error and keeps just those 30000.
TEST_F(BuiltInTransportTest, AResumedDownloadNeverAppendsAWholeBody) {
  const std::string url = service().httpUrl(
      "/bytes/"
      "100000?tag=resume-refused&script=resume-refused&steps=drop_after:30000,ignore_ranges");
  Http::Request request(URI(url), "/tmp/plenkor-resume-target");
  // The request brings a range of its own. On the resume its start moves up by the bytes received
  // and its end stays, which turns 0-99999 into 30000-99999.
  request.addHeader("Range", "bytes=0-99999");
  auto handler = std::make_shared<RecordingHandler>();
  Client::download(request, handler, Http::kRequestIdHeader,
                   std::make_unique<Http::StreamingRetryPolicy>(60000));

  ASSERT_TRUE(handler->recording->waitForCompletion());
  Client::shutdown();
  Recording& seen = *handler->recording;
  EXPECT_EQ(Error::kPartialContentResponseFailed, seen.response->error.getCode());
  EXPECT_EQ(30000u, seen.body.size());
  EXPECT_TRUE(matchesPattern(seen.body, 0));
  EXPECT_EQ("bytes=30000-99999", journalHeader("resume-refused", 1, "Range"));
  EXPECT_EQ(2u, journalSize("resume-refused")) << "no further retry";
}

// The same loopback fixture, with the client configured from kBrokenBodySettings in place of the
// default settings.
class BrokenBodyTest : public LoopbackClientFixture {
 protected:
  std::string settingsJson() const override { return kBrokenBodySettings; }
};

TEST_F(BrokenBodyTest, ABodyThatBreaksOffIsResumedFromTheBytesReceived) {
  expectBrokenBodiesResumed("broken-");
  Client::shutdown();
}

// At the product's own silence limit: the whole body ends at a short silence
// after it, long before the limit.
TEST_F(BuiltInTransportTest, ABodyWholeInItselfEndsAtItsSilenceWhateverItsLengthSaid) {
  expectWholeBodyTakenAtItsSilence("whole-at");
  Client::shutdown();
}

// A range of the same answer is a GET's: any other method broken off is sent
// again whole, and its handler starts the body afresh.
TEST_F(BrokenBodyTest, APostBrokenOffIsSentAgainWhole) {
  // The first answer is cut after 20 bytes and the second goes through. Two body starts and a body
  // that parses as JSON show that those 20 bytes were thrown away; left in front, they would break
  // the parse.
  Http::Request request = requestFor(
      service().httpUrl("/echo?tag=post-broken&script=post-broken&steps=truncate:20,pass"));
  request.setBody("{\"n\":1}");
  auto handler = std::make_shared<RecordingHandler>();
  Client::post(request, handler, Http::kRequestIdHeader,
               std::make_unique<Http::StreamingRetryPolicy>(60000));
  ASSERT_TRUE(handler->recording->waitForCompletion());
  Client::shutdown();
  Recording& seen = *handler->recording;
  EXPECT_FALSE(seen.response->error.isError()) << seen.response->error;
  EXPECT_EQ(2, seen.bodyStarts);
  rapidjson::Document echoed;
  echoed.Parse(seen.body.c_str());
  ASSERT_TRUE(echoed.IsObject()) << seen.body;
  EXPECT_STREQ("POST", echoed["method"].GetString());
  ASSERT_EQ(2u, journalSize("post-broken"));
  EXPECT_EQ("", journalHeader("post-broken", 1, "Range"));
}

// Logs at trace level to draw out as much as possible. The four header values share the word
// SECRET, so one search covers them together.
TEST_F(BuiltInTransportTest, CredentialsNeverReachTheLog) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  LogCapture log;
  Http::Request request = requestFor(service().httpUrl("/echo?status=500"));
  request.addHeader("x-tvn-access-token", "SECRET-TOKEN");
  request.addHeader("X-Ktq-Signature", "SECRET-SIGNATURE");
  request.addHeader("Authorization", "Bearer SECRET-BEARER");
  request.addHeader("Cookie", "session=SECRET-COOKIE");
  auto handler = std::make_shared<RecordingBodyHandler>();
  Http::get(request, handler, Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());
  ASSERT_TRUE(handler->recording->waitForCompletion());
  Client::shutdown();

  // Shows first that the headers were logged at all. Without this, the search below would also
  // pass on a log that said nothing about them.
  EXPECT_FALSE(log.containing("Request headers:").empty());
  EXPECT_TRUE(log.containing("SECRET").empty());
}

}  // namespace
}  // namespace test
}  // namespace plenkor
