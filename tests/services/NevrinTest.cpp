// The library service client against the loopback library service: the
// requests it builds, how each kind of answer ends and the metrics upload.
#include "config/Config.h"
#include "config/ServiceEndpoints.h"
#include "http/HttpTestSupport.h"
#include "metrics/FlexEvent.h"
#include "network/NoRetryPolicy.h"
#include "services/Authenticator.h"
#include "services/Nevrin.h"
#include "services/OauthStrategy.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ScriptedServiceFake.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// The outcomes of one library call: every value and error, in arrival order.
struct LibraryOutcome {
  // Guards the three lists below: record() writes them under it, and calls() and wait() read them
  // under it, so callbacks may arrive on another thread than the test's.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> values;
  std::vector<Error> failures;
  // The request id is kept beside the status so that a test can compare it with the id
  // reportClientActions() returned.
  std::vector<std::pair<Http::RequestId, uint16_t>> uploads;

  // Sums all three lists, so a call that ended in both a value and an error counts 2 and fails a
  // test that expects exactly 1.
  size_t calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return values.size() + failures.size() + uploads.size();
  }
  // Returns true as soon as one list has an entry, or false after kPoolTimeout. The predicate is
  // tested under the lock before sleeping, so a callback that came before wait() is not missed. It
  // does not wait for a second callback.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, kPoolTimeout, [this] {
      return !values.empty() || !failures.empty() || !uploads.empty();
    });
  }
  template <typename F>
  void record(F store) {
    // The lock is held through notify_all() on purpose: the waiter cannot return from wait(), and
    // its owner cannot destroy the condition variable, until the notification is done.
    std::lock_guard<std::mutex> lock(mutex);
    store();
    arrived.notify_all();
  }
  // This callback and the two below capture the object's address, so the outcome must stay where
  // it is and outlive the request it was handed to.
  Nevrin::ValueCallback onValue() {
    return [this](const std::string& value) { record([&] { values.push_back(value); }); };
  }
  Nevrin::FailureCallback onFailure() {
    return [this](const Error& error) { record([&] { failures.push_back(error); }); };
  }
  Nevrin::UploadCallback onUpload() {
    return [this](const Http::RequestId& id, uint16_t status) {
      record([&] { uploads.emplace_back(id, status); });
    };
  }
};

class NevrinTest : public LoopbackClientFixture {
 protected:
  // The fake is created before the base SetUp runs because settingsJson() dereferences mLibrary,
  // and the base class can call that override.
  void SetUp() override {
    if (SuiteTestService::get()) {
      mLibrary = std::make_unique<ScriptedServiceFake>(service(), "nevrin", "library", "nevrin");
    }
    LoopbackClientFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so it has to be checked here
    // before the set-up goes on.
    if (HasFatalFailure()) return;
    Authenticator::initialize();
    ASSERT_FALSE(Config::setVexlConfig(ServiceEndpoints("customer-7", "device-type-7", "device-7",
                                                        "MKT-US", "US", "1.0", false))
                     .isError());
  }
  void TearDown() override {
    Authenticator::shutdown();
    LoopbackClientFixture::TearDown();
  }

  // The version-2 endpoint carries a query, which the requests drop.
  std::string settingsJson() const override {
    // The endpoints are keyed by MKT-US, the marketplace SetUp passes to setVexlConfig(); the two
    // must agree for a request to find its endpoint. The distinct V2 and V3 prefixes let the tests
    // tell from X-Tvn-Target which version a request used.
    return R"({"zarnel":{"network":{"timeoutSeconds":10,"retryPolicy":{"streaming":{"retryIntervalMS":20}}},)"
           R"("nevrinV2":{"nevrinV2TargetValuePrefix":"test.V2."},)"
           R"("nevrinV3":{"nevrinV3TargetValuePrefix":"test.V3."},)"
           R"("endpoints":{"MKT-US":{"nevrinV2":")" +
           mLibrary->endpoint("/v2?region=1") + R"(","nevrinV3":")" + mLibrary->endpoint() +
           R"("}}}})";
  }

  // Blocks until the call has ended, which makes the requests of successive calls arrive in a
  // fixed order. The outcome lives on the heap because the callbacks keep its address while the
  // pointer is returned to the test. A timeout is recorded as a non-fatal failure and the outcome
  // comes back empty.
  std::unique_ptr<LibraryOutcome> downloadUrl(const std::string& trackId) {
    auto outcome = std::make_unique<LibraryOutcome>();
    Nevrin::getDownloadUrls(trackId, outcome->onValue(), outcome->onFailure(),
                            std::make_unique<Http::NoRetryPolicy>());
    EXPECT_TRUE(outcome->wait());
    return outcome;
  }
  std::unique_ptr<LibraryOutcome> fileName(const std::string& trackId) {
    auto outcome = std::make_unique<LibraryOutcome>();
    Nevrin::getTracksById(trackId, outcome->onValue(), outcome->onFailure(),
                          std::make_unique<Http::NoRetryPolicy>());
    EXPECT_TRUE(outcome->wait());
    return outcome;
  }

  // Must be set whenever settingsJson() is called. A test that replaces it has to load the
  // settings again, since they embed the fake's endpoints.
  std::unique_ptr<ScriptedServiceFake> mLibrary;
};

// Runs the same three calls signed out and signed in. Signed out, the customer id travels in the
// body and there is no token header; with a strategy set, the token header is sent and the body
// leaves the customer id out.
TEST_F(NevrinTest, RequestsCarryTheirPathsHeadersAndBodies) {
  const struct {
    bool credentials;
    const char* customer;
  } cases[] = {{false, R"("customerId":"customer-7",)"}, {true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials);
    // A new fake for each round starts with no recorded requests, so indexes 0 to 2 below belong
    // to this round alone.
    mLibrary =
        std::make_unique<ScriptedServiceFake>(service(), "nevrin", "library", "nevrin-request");
    Config::loadFromString(settingsJson());
    Authenticator::setStrategy(c.credentials ? std::make_unique<OauthStrategy>("token-7")
                                             : nullptr);
    const auto url = downloadUrl("T1");
    const auto name = fileName("T1");
    LibraryOutcome uploaded;
    FlexEvent event("TestEvent");
    event.setFlexStr1("one");
    const Http::RequestId sent = Nevrin::reportClientActions(
        {event, FlexEvent("Second")}, uploaded.onUpload(), std::make_unique<Http::NoRetryPolicy>());
    ASSERT_TRUE(uploaded.wait());

    // Replacing the first four characters turns "http" into "https" and leaves host and port as
    // they are.
    EXPECT_EQ(url->values,
              std::vector<std::string>{service().httpUrl("").replace(0, 4, "https") + "/T1"});
    EXPECT_EQ(name->values, std::vector<std::string>{"T1.m4a"});
    ASSERT_EQ(uploaded.uploads.size(), 1u);
    EXPECT_EQ(uploaded.uploads[0].first, sent);
    EXPECT_EQ(uploaded.uploads[0].second, 200);

    const std::vector<ScriptedRequest> requests = mLibrary->requests();
    ASSERT_EQ(requests.size(), 3u);
    const std::string base = "/t/" + mLibrary->tag() + "/nevrin";
    EXPECT_EQ(requests[0].target, base + "/v2/getDownloadUrls");
    EXPECT_EQ(requests[1].target, base + "/v3/getTracksById");
    EXPECT_EQ(requests[2].target, base + "/v3/reportClientActions");
    EXPECT_EQ(requests[0].header("X-Tvn-Target"), "test.V2.getDownloadUrls");
    EXPECT_EQ(requests[1].header("X-Tvn-Target"), "test.V3.getTracksById");
    EXPECT_EQ(requests[2].header("X-Tvn-Target"), "test.V3.reportClientActions");
    const std::string device = std::string(R"("deviceType":"device-type-7","deviceId":"device-7")");
    // Only the download URL request nests customer and device in a customerInfo object; the other
    // two carry them at the top level.
    EXPECT_EQ(requests[0].body, std::string(R"({"customerInfo":{)") + c.customer + device +
                                    R"(},"trackIdList":["T1"],"https":true})");
    EXPECT_EQ(requests[1].body, std::string("{") + c.customer + device +
                                    R"(,"trackIdList":["T1"],"attributeList":["fileName"]})");
    const std::string actions =
        std::string("{") + c.customer + device + R"(,"clientActionList":[{"actionName":")";
    // rfind() with position 0 can match only at the start, so this is a prefix test. The lines
    // below look into the rest of the body.
    EXPECT_EQ(requests[2].body.rfind(actions, 0), 0u) << requests[2].body;
    EXPECT_NE(requests[2].body.find(R"("flexStr1":"one")"), std::string::npos) << requests[2].body;
    // Events must be sent in the order in which they were passed.
    EXPECT_LT(requests[2].body.find("TestEvent"), requests[2].body.find("Second"));
    for (const ScriptedRequest& request : requests) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.header("Accept"), "application/json, text/javascript, */*; q=0.01");
      EXPECT_EQ(request.header("X-Requested-With"), "XMLHttpRequest");
      EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
      EXPECT_EQ(request.header("x-tvn-access-token"), c.credentials ? "token-7" : "<absent>");
    }
  }
}

// Every answer ends in exactly one callback: the first entry's string, the
// mapped error, or (for the shapes that name nothing usable) a failure
// instead of silence.
TEST_F(NevrinTest, EveryAnswerEndsInOneCallback) {
  const struct {
    const char* name;
    const char* op;
    const char* body;
    // Set when the call should succeed, and then error is not looked at; without a value the call
    // must fail with exactly that error.
    std::optional<std::string> value;
    Error::Code error;
  } cases[] = {
      {"first of two URLs", "getDownloadUrls",
       R"({"trackDownloadUrlList":[{"url":"u1"},{"url":"u2"}]})", "u1", Error::kNoError},
      {"file name", "getTracksById", R"({"trackList":[{"metadata":{"fileName":"f.m4a"}},{}]})",
       "f.m4a", Error::kNoError},
      // Answers that are no object at all have no members to look up.
      {"URLs as an array", "getDownloadUrls", "[]", std::nullopt,
       Error::kUnrecognizedResponseStructure},
      {"URLs as a number", "getDownloadUrls", "42", std::nullopt,
       Error::kUnrecognizedResponseStructure},
      {"tracks as an array", "getTracksById", "[]", std::nullopt,
       Error::kUnrecognizedResponseStructure},
      {"tracks as a number", "getTracksById", "42", std::nullopt,
       Error::kUnrecognizedResponseStructure},
      {"empty URL list", "getDownloadUrls", R"({"trackDownloadUrlList":[]})", std::nullopt,
       Error::kVexlUnknownError},
      {"URL list not an array", "getDownloadUrls", R"({"trackDownloadUrlList":{"url":"u"}})",
       std::nullopt, Error::kVexlUnknownError},
      {"URL entry without url", "getDownloadUrls", R"({"trackDownloadUrlList":[{"uri":"u"}]})",
       std::nullopt, Error::kVexlUnknownError},
      {"URL not a string", "getDownloadUrls", R"({"trackDownloadUrlList":[{"url":5}]})",
       std::nullopt, Error::kVexlUnknownError},
      {"download-URL error", "getDownloadUrls",
       R"({"__type":"com.test#DeviceNotAuthorizedException","message":"no"})", std::nullopt,
       Error::kDeviceNotAuthorized},
      {"empty track list", "getTracksById", R"({"trackList":[]})", std::nullopt,
       Error::kUnrecognizedResponseStructure},
      {"track list not an array", "getTracksById", R"({"trackList":"x"})", std::nullopt,
       Error::kUnrecognizedResponseStructure},
      {"entry without file name", "getTracksById", R"({"trackList":[{"metadata":{}}]})",
       std::nullopt, Error::kUnrecognizedResponseStructure},
      {"file name not a string", "getTracksById", R"({"trackList":[{"metadata":{"fileName":7}}]})",
       std::nullopt, Error::kUnrecognizedResponseStructure},
      {"no track list, no error", "getTracksById", "{}", std::nullopt,
       Error::kUnrecognizedResponseStructure},
      {"service error", "getTracksById",
       R"({"__type":"com.test#ThrottlingException","message":"m"})", std::nullopt,
       Error::kThrottlingError},
      {"not JSON", "getTracksById", "{} x", std::nullopt, Error::kJSONParseError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Even the error cases are answered with status 200, so the failure has to be found in the
    // body: a __type ending in DeviceNotAuthorizedException must give kDeviceNotAuthorized.
    mLibrary->push(c.op, 200, c.body);
    LogCapture log;
    const bool isUrl = std::string(c.op) == "getDownloadUrls";
    const auto outcome = isUrl ? downloadUrl("T2") : fileName("T2");
    EXPECT_EQ(outcome->calls(), 1u);
    if (c.value) {
      EXPECT_EQ(outcome->values, std::vector<std::string>{*c.value});
    } else {
      ASSERT_EQ(outcome->failures.size(), 1u);
      // The operations differ on an unusable list: an empty one gives kVexlUnknownError for URLs
      // but kUnrecognizedResponseStructure for tracks. An answer that is no object, such as 42,
      // gives the latter for both.
      EXPECT_EQ(outcome->failures[0].getCode(), c.error);
    }
    // The response line is expected once for every case, including the body that does not parse.
    EXPECT_EQ(
        log.containing(std::string("Nevrin Response for api: ") + c.op + " is: [HTTP Status: 200")
            .size(),
        1u);
  }
}

TEST_F(NevrinTest, EachUploadAnswerReachesTheCallbackWithItsStatus) {
  // The answer's body line (debug) tells when an upload without a callback ended.
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  const struct {
    int status;
    const char* body;
    // Null when no failure may be logged. For the 503 the expected text gives the length of the
    // body, 9 bytes for "try later", and not its words.
    const char* logged;
  } cases[] = {
      {200, "{}", nullptr},
      {204, "", "Failed to report metrics with HTTP status code: 204"},
      {503, "try later",
       "Metrics request was rejected by the server with status code: 503 Reason: metrics upload "
       "answer of 9 "
       "bytes: rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each status is tried with both overloads, and each try queues its own answer.
    for (const bool withCallback : {true, false}) {
      mLibrary->push("reportClientActions", c.status, c.body);
      LogCapture log;
      LibraryOutcome outcome;
      if (withCallback) {
        const Http::RequestId sent = Nevrin::reportClientActions(
            {FlexEvent("E")}, outcome.onUpload(), std::make_unique<Http::NoRetryPolicy>());
        ASSERT_TRUE(outcome.wait());
        ASSERT_EQ(outcome.uploads.size(), 1u);
        EXPECT_EQ(outcome.uploads[0].first, sent);
        // The callback gets the status unchanged, also for 204, which is logged as a failure
        // although it is in the 2xx range.
        EXPECT_EQ(outcome.uploads[0].second, c.status);
      } else {
        Nevrin::reportClientActions({FlexEvent("E")}, std::make_unique<Http::NoRetryPolicy>());
        // With no callback there is no outcome to wait on, so the debug line about the body marks
        // the end of the upload.
        ASSERT_TRUE(log.waitFor("Response body from ", kPoolTimeout));
      }
      if (c.logged != nullptr) {
        // Waiting, where a single look would do for a finished call, keeps the check independent
        // of whether this line is logged before or after the signal awaited above.
        EXPECT_TRUE(log.waitFor(c.logged, kPoolTimeout)) << c.logged;
      } else {
        EXPECT_TRUE(log.containing("Failed to report metrics").empty());
        EXPECT_TRUE(log.containing("Metrics request was rejected").empty());
      }
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
