/*
 * Exercises the fetch of a remote configuration from the posted request to the returned record or
 * the thrown exception, without a network. A fake front records what the fetcher posts and plays a
 * prepared reply into the handler it was given, in the order headers, body, completion. The
 * fixture points the settings at a local endpoint and builds a new fetcher for each call of its
 * helper, while the fake and its list of requests last for the whole test. Tables of replies then
 * pin down which answers become records and which become plain, network or throttle exceptions.
 * The remaining tests cover a late answer, a missing client, a timeout, a cancel from another
 * thread and the parsing of retry delays.
 */
#include "support/RemoteConfigTestSupport.h"

#include "config/BelvoException.h"
#include "config/BelvoNetworkException.h"
#include "config/BelvoThrottleException.h"
#include "config/ConfigurationFetchHandler.h"
#include "config/ConfigurationFetcher.h"
#include "support/LogLevelGuard.h"
#include "support/ScopedSettings.h"

#include "network/Client.h"
#include "network/Request.h"
#include "network/Response.h"
#include "network/ResponseBodyHandler.h"

#include "network/LogRedaction.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

// A record is one line: the body's own line breaks stand in it escaped.
std::string oneLine(std::string text) {
  // Only line feed, carriage return and tab are rewritten; a backslash already in the text stays
  // as it is.
  for (const auto& [raw, escaped] :
       {std::pair<std::string, std::string>{"\n", "\\n"}, {"\r", "\\r"}, {"\t", "\\t"}}) {
    // The search resumes two characters on because one character has become two. In "a\nb" the
    // break at index 1 turns into a backslash and an n, and the next search starts at index 3, the
    // "b".
    for (size_t at = text.find(raw); at != std::string::npos; at = text.find(raw, at + 2)) {
      text.replace(at, 1, escaped);
    }
  }
  return text;
}

using test::kTag32;
using test::Thrown;

const std::string kEndpoint = "http://127.0.0.1:9/config/query";
// The space after the first colon and the escaped quote are deliberate: they show whether the text
// is passed on unchanged or parsed and written out anew.
const std::string kAttributes = "{\"_platform\": \"\",\"deviceID\": \"d\\\"1\"}";

// What the HTTP layer reports for one request.
struct Reply {
  // The defaults describe a 200 without a body, which the fetcher rejects as invalid JSON, so a
  // test that expects success has to set a body first.
  uint16_t status = 200;
  std::string body;
  Http::HeaderMap headers;
  Error error = Error(Error::kNoError);
};

// The status and the transport error reach the handler only with onComplete, so the handler has to
// keep headers and body until then before it can judge them.
void deliver(const Http::Request& request, Http::ResponseBodyHandler& handler, const Reply& reply) {
  handler.onHeaders(request, reply.headers);
  handler.onBody(request, reply.body);
  Http::Response response;
  response.statusCode = reply.status;
  response.error = reply.error;
  handler.onComplete(request, response);
}

// Stands in for the HTTP client: keeps each request and answers it at once
// (before the fetch waits), from another thread, or never.
class FakeHttpFront {
 public:
  // kNoClient makes post return false, which means that no answer will follow. With kNever post
  // returns true and the handler is simply left uncalled.
  enum class Mode { kAtOnce, kFromAnotherThread, kNever, kNoClient };

  // Both callbacks capture this, so the fake has to outlive any fetcher built from the front. The
  // request is recorded before the mode is looked at and is therefore listed even when post
  // returns false.
  ConfigurationFetcher::HttpFront front() {
    ConfigurationFetcher::HttpFront front;
    front.post = [this](const Http::Request& request,
                        const std::shared_ptr<Http::ResponseBodyHandler>& handler) {
      requests.push_back(request);
      switch (mode) {
        case Mode::kNoClient:
          return false;
        case Mode::kAtOnce:
          deliver(request, *handler, reply);
          break;
        case Mode::kFromAnotherThread:
          // The thread gets its own copies of the request, the handler pointer and the reply, so
          // it does not touch the fake while it runs. Assigning to a thread that is still joinable
          // ends the process, which limits this mode to one request per fake.
          late =
              std::thread([request, handler, reply = reply] { deliver(request, *handler, reply); });
          break;
        case Mode::kNever:
          break;
      }
      return true;
    };
    front.cancel = [this](const Http::Request& request) { cancelled.push_back(request.id()); };
    return front;
  }

  ~FakeHttpFront() {
    // Destroying a joinable std::thread calls std::terminate, so a thread that was started must be
    // joined here, also when a test stops early at a failed assertion.
    if (late.joinable()) late.join();
  }

  Mode mode = Mode::kAtOnce;
  Reply reply;
  // No lock guards these lists. The test that fetches on a second thread therefore brings its own
  // front with a mutex.
  std::vector<Http::Request> requests;
  std::vector<Http::RequestId> cancelled;
  std::thread late;
};

class ConfigurationFetcherTest : public ::testing::Test {
 protected:
  // AnswersBecomeRecords looks for records logged at debug, which a higher level would hold back.
  void SetUp() override { Log::instance().setLogLevel(PlayerLogLevel::Trace); }

  // Each call makes a new fetcher, so no fetcher state carries over from one call to the next, but
  // the requests of several calls add up in http.requests.
  std::shared_ptr<RemoteConfiguration> fetch(const std::string& tag = "") {
    ConfigurationFetcher fetcher(http.front(), std::chrono::milliseconds(20000));
    return fetcher.fetch(name, kAttributes, tag);
  }

  LogLevelGuard level;
  test::ScopedSettings settings{"{\"zarnel\":{\"belvo\":{\"endpoint\":\"" + kEndpoint + "\"}}}"};
  // The fixture is built anew for each test, so the name stays the same within a test and the
  // expected body and records can be compared with it.
  const std::string name = test::uniqueResourceName();
  FakeHttpFront http;
};

TEST_F(ConfigurationFetcherTest, QueryCarriesTheFixedHeadersAndACompactBody) {
  // This is the least a 200 needs to pass without a complaint about its tag: a missing update flag
  // counts as no update, and the fetch returns instead of throwing.
  http.reply.body = "{\"entityTag\":\"" + kTag32 + "\"}";
  fetch();
  ASSERT_EQ(http.requests.size(), 1u);
  const Http::Request& request = http.requests[0];
  EXPECT_EQ(request.uri().toString(), kEndpoint);

  // The attributes are escaped a second time as a JSON string, with their own spacing kept. The
  // text d\"1 becomes d\\\"1, since the backslash and the quote each gain a backslash.
  const std::string body = "{\"appConfigId\":\"" + name +
                           "\",\"clientAttributes\":\"{\\\"_platform\\\": \\\"\\\","
                           "\\\"deviceID\\\": \\\"d\\\\\\\"1\\\"}\",\"lastSeenEntityTag\":\"\"}";
  EXPECT_EQ(request.body(), body);
  // The whole map is compared, so an additional header fails the test as well as a missing one.
  // The length is that of the escaped body, not of the attributes text.
  const Http::HeaderMap expected = {
      {"Content-Type", "application/x-tvn-json-1.1"},
      {"X-Tvn-Target", "RemoteConfigurationDistributionService.QueryConfiguration"},
      {"User-Agent", "Belvo-Cpp/1"},
      {"Content-Length", std::to_string(body.size())},
  };
  EXPECT_EQ(request.headers(), expected);

  // One object of three strings; the attributes text travels as a string.
  rapidjson::Document parsed;
  // Parsing the body back undoes one level of escaping and must give exactly the attributes that
  // were passed in.
  parsed.Parse(request.body().c_str());
  ASSERT_TRUE(parsed.IsObject());
  EXPECT_EQ(parsed.MemberCount(), 3u);
  EXPECT_EQ(parsed["clientAttributes"].GetString(), kAttributes);
  EXPECT_STREQ(parsed["lastSeenEntityTag"].GetString(), "");
}

TEST_F(ConfigurationFetcherTest, EachRequestHasAFreshIdAndTheGivenTag) {
  http.reply.body = "{\"entityTag\":\"" + kTag32 + "\"}";
  fetch();
  fetch(kTag32);
  // Values end at their first NUL.
  fetch(std::string("abc\0def", 7));
  ASSERT_EQ(http.requests.size(), 3u);
  EXPECT_NE(http.requests[0].id(), http.requests[1].id());
  EXPECT_NE(http.requests[1].body().find("\"lastSeenEntityTag\":\"" + kTag32 + "\""),
            std::string::npos);
  // The third tag was built with an explicit length of 7, because a plain literal would already
  // stop at the NUL. The closing quote and brace in the pattern show that nothing of "def"
  // follows.
  EXPECT_NE(http.requests[2].body().find("\"lastSeenEntityTag\":\"abc\"}"), std::string::npos);
}

// Malformed attributes have to be refused before anything is posted, hence the check that no
// request was recorded.
TEST_F(ConfigurationFetcherTest, AttributesMustBeJson) {
  ConfigurationFetcher fetcher(http.front(), std::chrono::milliseconds(20000));
  const Thrown thrown = test::thrownBy([&] { fetcher.fetch(name, "{\"a\": ", ""); });
  EXPECT_EQ(thrown.kind, Thrown::kPlain);
  EXPECT_EQ(thrown.message, "Invalid attributes, should be a valid JSON map");
  EXPECT_TRUE(http.requests.empty());

  // Only well-formedness matters.
  http.reply.body = "{\"entityTag\":\"" + kTag32 + "\"}";
  EXPECT_NO_THROW(fetcher.fetch(name, "42", ""));
}

// One row of the table below. An empty configuration text can stand for none without ambiguity,
// because Configuration refuses empty text.
struct AnswerCase {
  const char* what;
  std::string body;
  bool isUpdate;
  std::string tag;
  std::string configuration;  // "" for none
  std::string logged;         // a record that must be there, or ""
};

TEST_F(ConfigurationFetcherTest, AnswersBecomeRecords) {
  const std::string tag = "\"entityTag\":\"" + kTag32 + "\"";
  // A missing tag is replaced by 32 dots, a filler that meets the length rule of
  // RemoteConfiguration, so the record can still be built.
  const std::string dots(32, '.');
  // The second row carries "{" as its variables. As an update this would throw "Invalid JSON", so
  // a normal return shows that the variables are not parsed when the flag is false.
  const AnswerCase cases[] = {
      {"update",
       "{\"updatedConfigurationAvailable\":true," + tag +
           ",\"resultVariables\":\"{\\\"a\\\":{\\\"b\\\":\\\"1\\\"}}\",\"other\":[1]}",
       true, kTag32, "{\"a\":{\"b\":\"1\"}}", ""},
      {"no update ignores the variables",
       "{\"updatedConfigurationAvailable\":false," + tag + ",\"resultVariables\":\"{\"}", false,
       kTag32, "", ""},
      {"a string true is no update", "{\"updatedConfigurationAvailable\":\"true\"," + tag + "}",
       false, kTag32, "", ""},
      {"flag missing", "{" + tag + "}", false, kTag32, "",
       "<updateConfigurationAvailable> key is missing from response"},
      {"tag missing", "{\"updatedConfigurationAvailable\":true}", true, dots, "",
       "<entityTag> key is missing from response"},
      {"update without variables", "{\"updatedConfigurationAvailable\":true," + tag + "}", true,
       kTag32, "", ""},
      {"white space around", " \n{" + tag + "}\n ", false, kTag32, "", ""},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The capture is made anew for each row and before the fetch, so a record logged for an
    // earlier row cannot satisfy this one.
    LogCapture log;
    http.reply.body = c.body;
    std::shared_ptr<RemoteConfiguration> record = fetch();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->isUpdate(), c.isUpdate);
    EXPECT_EQ(record->getETag(), c.tag);
    EXPECT_EQ(record->getOrigin(), ConfigurationOrigin::kNetwork);
    EXPECT_EQ(record->getResourceNameText(), name);
    std::shared_ptr<Configuration> configuration = record->getConfiguration();
    EXPECT_EQ(configuration ? configuration->getText() : "", c.configuration);
    // An empty text skips the check; it does not assert that nothing was logged.
    if (!c.logged.empty()) {
      EXPECT_FALSE(log.containing(c.logged).empty());
    }
    // The body is logged at debug, masked, with the address it came from, in
    // the same record (its line break escaped).
    EXPECT_FALSE(log.containing("Response body from " + kEndpoint + ":\\n" +
                                oneLine(Http::loggableBody(c.body)))
                     .empty());
  }
}

// Throttle rows leave the message empty because the loop compares them with one fixed text. Other
// rows keep a retryAfter of 0, which the loop checks too.
struct FailureCase {
  const char* what;
  Reply reply;
  Thrown::Kind thrown;
  std::string message;
  int32_t retryAfter = 0;
};

Reply reply(uint16_t status, std::string body, Http::HeaderMap headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Status 0 and a partial body come together with an error. The expected message speaks of a failed
// request and not of an HTTP response, so the error has to be looked at before the status.
Reply transportFailure() {
  Reply r = reply(0, "partial");
  r.error = Error(Error::kNetworkRequestFailed);
  // The expected message is built from an Error without this detail, so the detail must not change
  // the text.
  r.error.setNetworkError(Error::NetworkError::kConnectionLost);
  return r;
}

TEST_F(ConfigurationFetcherTest, FailuresBecomeTheClientsExceptions) {
  const std::string invalid = "Invalid JSON response from the server";
  const std::string tag = "\"entityTag\":\"" + kTag32 + "\"";
  // A 200 of the wrong shape is a network failure, while a well-shaped one whose tag or variables
  // the record classes refuse is a plain exception. For 201 and 204 the body itself is the
  // message; for 404 and 503 the message holds the status instead. A 429 falls back to 900 seconds
  // when the header is absent or not entirely a number in range: "12a" gives 900, not 12.
  const FailureCase cases[] = {
      {"not JSON", reply(200, "<html>"), Thrown::kNetwork, invalid},
      {"not an object", reply(200, "[1]"), Thrown::kNetwork, invalid},
      {"tag not a string", reply(200, "{\"entityTag\":5}"), Thrown::kNetwork, invalid},
      {"variables not a string",
       reply(200, "{\"updatedConfigurationAvailable\":true," + tag + ",\"resultVariables\":{}}"),
       Thrown::kNetwork, invalid},
      {"empty 200", reply(200, ""), Thrown::kNetwork, invalid},
      {"variables not JSON",
       reply(200, "{\"updatedConfigurationAvailable\":true," + tag + ",\"resultVariables\":\"{\"}"),
       Thrown::kPlain, "Invalid JSON"},
      {"short tag", reply(200, "{\"entityTag\":\"0123456789abcdef0123456789abcde\"}"),
       Thrown::kPlain, "ETag size is invalid"},
      {"204", reply(204, ""), Thrown::kNetwork, ""},
      {"201", reply(201, "created"), Thrown::kNetwork, "created"},
      {"503", reply(503, "busy"), Thrown::kNetwork,
       "Belvo Config Http Request, HTTP response : 503"},
      {"404", reply(404, ""), Thrown::kNetwork, "Belvo Config Http Request, HTTP response : 404"},
      {"transport", transportFailure(), Thrown::kNetwork,
       "Belvo Config Http Request failed, reason : " +
           Error(Error::kNetworkRequestFailed).toString()},
      {"429 seconds", reply(429, "", {{"Retry-After", "120"}}), Thrown::kThrottle, "", 120},
      {"429 lower case", reply(429, "", {{"retry-after", "7"}}), Thrown::kThrottle, "", 7},
      {"429 signed", reply(429, "", {{"Retry-After", "+5"}}), Thrown::kThrottle, "", 5},
      {"429 date", reply(429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       Thrown::kThrottle, "", 900},
      {"429 trailing letters", reply(429, "", {{"Retry-After", "12a"}}), Thrown::kThrottle, "",
       900},
      {"429 too large", reply(429, "", {{"Retry-After", "99999999999"}}), Thrown::kThrottle, "",
       900},
      {"429 empty", reply(429, "", {{"Retry-After", ""}}), Thrown::kThrottle, "", 900},
      {"429 none", reply(429, "slow down"), Thrown::kThrottle, "", 900},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole reply is replaced, so no header or error is left over from the row before.
    http.reply = c.reply;
    const Thrown thrown = test::thrownBy([&] { fetch(); });
    EXPECT_EQ(thrown.kind, c.thrown);
    EXPECT_EQ(thrown.message,
              c.thrown == Thrown::kThrottle ? "Request has been throttled" : c.message);
    EXPECT_EQ(thrown.retryAfter, c.retryAfter);
  }
}

// The answer may arrive before or after the fetch begins to wait, and both orders have to give the
// same record.
TEST_F(ConfigurationFetcherTest, WaitsForAnAnswerFromTheHttpThread) {
  http.mode = FakeHttpFront::Mode::kFromAnotherThread;
  http.reply.body = "{\"updatedConfigurationAvailable\":true,\"entityTag\":\"" + kTag32 +
                    "\",\"resultVariables\":\"[]\"}";
  std::shared_ptr<RemoteConfiguration> record = fetch();
  EXPECT_EQ(record->getConfiguration()->getText(), "[]");
}

// After a false from post no completion will come, so the fetch has to throw rather than sit out
// its time limit.
TEST_F(ConfigurationFetcherTest, NoClientFailsAtOnce) {
  http.mode = FakeHttpFront::Mode::kNoClient;
  EXPECT_THROW(fetch(), BelvoNetworkException);

  // The engine's own front, with no HTTP client installed.
  ASSERT_FALSE(Http::Client::isInitialized());
  ConfigurationFetcher engineFetcher;
  const Thrown thrown = test::thrownBy([&] { engineFetcher.fetch(name, kAttributes, ""); });
  EXPECT_EQ(thrown.kind, Thrown::kNetwork);
  EXPECT_EQ(thrown.message,
            "Belvo Config Http Request failed, reason : no HTTP client is installed");
}

// A fetch that gives up has to withdraw its request as well: exactly one cancel is expected, with
// the id of the request that was posted.
TEST_F(ConfigurationFetcherTest, AnAnswerThatNeverComesEndsTheWaitAndCancels) {
  http.mode = FakeHttpFront::Mode::kNever;
  ConfigurationFetcher fetcher(http.front(), std::chrono::milliseconds(50));
  const Thrown thrown = test::thrownBy([&] { fetcher.fetch(name, kAttributes, ""); });
  EXPECT_EQ(thrown.kind, Thrown::kNetwork);
  EXPECT_EQ(thrown.message, "Belvo Config Http Request failed, reason : no answer in time");
  ASSERT_EQ(http.requests.size(), 1u);
  ASSERT_EQ(http.cancelled.size(), 1u);
  EXPECT_EQ(http.cancelled[0], http.requests[0].id());
}

TEST_F(ConfigurationFetcherTest, CancelEndsAWaitingFetchAndItsRequest) {
  std::mutex mutex;
  std::vector<Http::RequestId> sent;
  std::vector<Http::RequestId> cancelled;
  // Tells the test thread that the request is out, so that the second cancel meets a fetch under
  // way.
  std::promise<void> posted;
  ConfigurationFetcher::HttpFront front;
  front.post = [&](const Http::Request& request,
                   const std::shared_ptr<Http::ResponseBodyHandler>&) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back(request.id());
    }
    // This runs inside post, so the cancel can arrive before the fetch has begun to wait. The
    // fetch must notice it in that case too.
    posted.set_value();
    return true;  // and never answers
  };
  front.cancel = [&](const Http::Request& request) {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled.push_back(request.id());
  };
  // Far longer than the test may wait: only the cancel can end the fetch.
  ConfigurationFetcher fetcher(front, std::chrono::minutes(10));
  fetcher.cancel();  // nothing under way: nothing to stop

  // The async policy forces a second thread; a deferred call would not start, and the wait for the
  // post would hang. The future is declared after everything the lambda refers to, and its
  // destructor waits for the thread, so those objects outlive the fetch.
  std::future<Thrown> fetched = std::async(std::launch::async, [&] {
    return test::thrownBy([&] { fetcher.fetch(name, kAttributes, ""); });
  });
  posted.get_future().wait();
  fetcher.cancel();
  ASSERT_EQ(fetched.wait_for(test::kTestWait), std::future_status::ready);
  const Thrown thrown = fetched.get();
  EXPECT_EQ(thrown.kind, Thrown::kNetwork);
  EXPECT_EQ(thrown.message, "Belvo Config Http Request failed, reason : cancelled");
  fetcher.cancel();  // the fetch is over: nothing more to stop

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the whole lists shows that the cancels before and after the fetch did not reach the
  // front, since either would have added an entry.
  EXPECT_EQ(cancelled, sent);
}

TEST(ConfigurationFetchHandlerTest, RetryAfterValues) {
  struct Case {
    std::string value;
    bool valid;
    int32_t seconds;
  };
  // The text has to be a 32-bit decimal integer from first to last character: 2147483647 passes
  // and 2147483648, one more, does not. One sign is accepted, but surrounding blanks are not.
  const Case cases[] = {{"0", true, 0},
                        {"120", true, 120},
                        {"-3", true, -3},
                        {"+7", true, 7},
                        {"2147483647", true, 2147483647},
                        {"2147483648", false, 0},
                        {"-2147483649", false, 0},
                        {"", false, 0},
                        {"+", false, 0},
                        {" 5", false, 0},
                        {"5 ", false, 0},
                        {"1.5", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    int32_t seconds = 0;
    EXPECT_EQ(ConfigurationFetchHandler::parseRetryAfter(c.value, seconds), c.valid);
    // For a refused value the content of seconds is left open; the 0 in those rows is not
    // compared.
    if (c.valid) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

}  // namespace
}  // namespace plenkor
