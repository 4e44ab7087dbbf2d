// The locator and licence service client against the loopback test service:
// what each operation delivers, and how each kind of bad answer ends.
#include "services/ServicesTestSupport.h"
#include "support/DispatcherFixture.h"

#include "core/Log.h"
#include "http/HttpTestSupport.h"
#include "metrics/Metrics.h"
#include "network/NoRetryPolicy.h"
#include "services/Authenticator.h"
#include "services/SondrelLocatorService.h"
#include "support/FakeLocator.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// Every callback a request ended in, in order; "success" outcomes carry the
// delivered values as text. Each callback holds a token: once the client's
// handler is gone, so is the token, and no further callback can come.
class Outcomes {
 public:
  struct Token {
    explicit Token(Outcomes* owner) : owner(owner) {}
    ~Token() { owner->released(); }
    Outcomes* owner;
  };

  // For every callback given to the client.
  std::shared_ptr<Token> token() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::shared_ptr<Token> token = mToken.lock();
    if (!token) {
      token = std::make_shared<Token>(this);
      mToken = token;
    }
    return token;
  }

  void success(std::string text) { add(std::move(text), std::nullopt); }
  void failure(const Error& error) { add("failure", error); }

  // Waits until the request's callbacks are gone; the outcomes seen.
  std::vector<std::string> wait() {
    std::unique_lock<std::mutex> lock(mMutex);
    EXPECT_TRUE(mChanged.wait_for(lock, test::kPoolTimeout, [this] { return mReleased; }));
    return mTexts;
  }
  std::optional<Error> error() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mError;
  }

  SondrelLocatorService::Failure onFailure() {
    return [this, held = token()](const Error& error) { failure(error); };
  }

 private:
  void released() {
    std::lock_guard<std::mutex> lock(mMutex);
    mReleased = true;
    mChanged.notify_all();
  }
  void add(std::string text, std::optional<Error> error) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTexts.push_back(std::move(text));
    if (error) mError = error;
  }

  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::weak_ptr<Token> mToken;
  bool mReleased = false;
  std::vector<std::string> mTexts;
  std::optional<Error> mError;
};

class SondrelLocatorServiceTest : public LoopbackClientFixture {
 protected:
  void SetUp() override {
    LoopbackClientFixture::SetUp();
    if (HasFatalFailure()) return;
    Authenticator::initialize();
    Metrics::setReporter(mReporter);
    mLocator = std::make_unique<FakeLocator>(
        service(), std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    mEndpoints = ServiceEndpoints("cust-1", "type-1", "dev-1", "MKT-US", "US", "2.5", false);
    mEndpoints.vexlEndpoint = URI(mLocator->vexlEndpoint());
    mEndpoints.appendMethodNameToEndpoint = true;
    mEndpoints.vexlTargetValuePrefix = "com.vexl.";
    mEndpoints.brivoEndpoint = URI(mLocator->brivoEndpoint());
    mEndpoints.brivoTargetValuePrefix = "com.brivo.";
  }
  void TearDown() override {
    Metrics::shutdown();
    Authenticator::shutdown();
    LoopbackClientFixture::TearDown();
  }

  SondrelLocatorService client() const { return SondrelLocatorService(mEndpoints); }
  static SondrelLocatorService::Policy noRetry() { return std::make_unique<Http::NoRetryPolicy>(); }

  // The manifest operation's outcome: "manifest <text> sub <id or -none->".
  std::vector<std::string> manifestOf(const std::string& track, Outcomes& outcomes) {
    client().getDashManifestsV2(
        TrackURI(track),
        [&outcomes, held = outcomes.token()](const std::string& manifest,
                                             const std::optional<std::string>& substitute) {
          outcomes.success("manifest " + manifest + " sub " + substitute.value_or("-none-"));
        },
        outcomes.onFailure(), noRetry());
    return outcomes.wait();
  }
  std::vector<std::string> licenseOf(const std::string& track, Outcomes& outcomes) {
    client().getDrmLicense(
        TrackURI(track), "challenge", false,
        [&outcomes, held = outcomes.token()](const std::string& license) {
          outcomes.success("license " + license);
        },
        outcomes.onFailure(), noRetry());
    return outcomes.wait();
  }
  std::vector<std::string> liveUrlOf(const std::string& track, Outcomes& outcomes) {
    client().getLiveStreamingURLs(
        TrackURI(track),
        [&outcomes, held = outcomes.token()](const URI& url, int64_t start, int64_t expiration) {
          outcomes.success(url.toString() + " " + std::to_string(start) + " " +
                           std::to_string(expiration));
        },
        outcomes.onFailure(), noRetry());
    return outcomes.wait();
  }
  std::vector<std::string> statusOf(Outcomes& outcomes,
                                    std::optional<Vexl::UpdateStreamingStatusResponse>& response) {
    StreamingStatusUpdate update;
    update.uri = URI("coid://C");
    std::mutex mutex;
    client().updateStreamingStatus(
        update,
        [&outcomes, &response, &mutex,
         held = outcomes.token()](const Vexl::UpdateStreamingStatusResponse& answer) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            response = answer;
          }
          outcomes.success("status");
        },
        outcomes.onFailure(), noRetry());
    const std::vector<std::string> seen = outcomes.wait();
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

  std::shared_ptr<RecordingReporter> mReporter = std::make_shared<RecordingReporter>();
  std::unique_ptr<FakeLocator> mLocator;
  ServiceEndpoints mEndpoints;
};

TEST_F(SondrelLocatorServiceTest, TheV2ManifestArrivesWithoutLineFeedsAndWithItsSubstitute) {
  mLocator->setManifest("X", "<MPD>\r\n<Period/>\r\n</MPD>\r\n");
  mLocator->setSubstitute("X", "B0SUB");
  Outcomes outcomes;
  EXPECT_EQ(manifestOf("zeln://X", outcomes),
            (std::vector<std::string>{"manifest <MPD>\r<Period/>\r</MPD>\r sub B0SUB"}));
  const std::vector<LocatorRequest> requests = mLocator->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/t/" + mLocator->tag() + "/vexl/getDashManifestsV2");
  EXPECT_EQ(requests[0].header("X-Tvn-Target"), "com.vexl.getDashManifestsV2");
  EXPECT_FALSE(requests[0].header("X-Tvn-RequestId").empty());
  EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(requests[0].body.size()));
  EXPECT_NE(requests[0].body.find(R"("musicDashVersionList":["DORVA_TOLMIR"])"), std::string::npos);
}

TEST_F(SondrelLocatorServiceTest, ManifestAnswersWithoutAUsableManifestOrSubstitute) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;
    Error::Code error;
  };
  const std::vector<Case> cases = {
      {"empty substitute", R"({"contentResponseList":[{"manifest":"<MPD/>","substituteZeln":""}]})",
       "manifest <MPD/> sub -none-", Error::kNoError},
      {"substitute not a string",
       R"({"contentResponseList":[{"manifest":"<MPD/>","substituteZeln":7}]})",
       "manifest <MPD/> sub -none-", Error::kNoError},
      {"empty manifest", R"({"contentResponseList":[{"manifest":""}]})", "failure",
       Error::kEmptyManifestList},
      {"no manifest", R"({"contentResponseList":[{}]})", "failure",
       Error::kUnrecognizedResponseStructure},
      {"manifest status word",
       R"({"contentResponseList":[{"contentResponseStatusCode":"CONTENT_NOT_ELIGIBLE"}]})",
       "failure", Error::kContentNotEligible},
      {"not JSON", "<html>", "failure", Error::kJSONParseError},
      {"an array", "[]", "failure", Error::kUnrecognizedResponseStructure},
      {"a number", "42", "failure", Error::kUnrecognizedResponseStructure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mLocator->push("getDashManifestsV2", 200, c.body);
    Outcomes outcomes;
    EXPECT_EQ(manifestOf("zeln://X", outcomes), std::vector<std::string>{c.expected});
    if (c.error != Error::kNoError) {
      ASSERT_TRUE(outcomes.error());
      EXPECT_EQ(outcomes.error()->getCode(), c.error);
    }
  }
}

TEST_F(SondrelLocatorServiceTest, ErrorBodiesOfEveryStyleReachTheCallerAsTheirErrors) {
  struct Case {
    const char* style;
    const char* code;
    const char* message;
    const char* sub;
    const char* track;
    Error::Code expected;
  };
  const std::vector<Case> cases = {
      {"exception", "com.vexl#ThrottlingException", "slow down", "", "coid://C",
       Error::kThrottlingError},
      {"exception", "ns#BadRequestException", "DEVICE_NOT_VALID CUSTOMER_NOT_VALID", "", "coid://C",
       Error::kCustomerNotValid},
      {"content", "INTERNAL_ERROR", "", "", "coid://C", Error::kInternalError},
      {"legacy", "VALIDATION_ERROR", "", "INVALID_CUSTOMER", "staticmcid://M",
       Error::kCustomerNotValid},
      {"legacy-content", "ELIGIBILITY_ERROR", "", "DEVICE_NOT_ELIGIBLE", "staticmcid://M",
       Error::kDeviceNotAuthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.style) + " " + c.code);
    mLocator->pushError("*", c.style, c.code, c.message, c.sub, 400);
    Outcomes outcomes;
    client().getOnDemandStreamingURLs(
        TrackURI(c.track),
        [&outcomes, held = outcomes.token()](const URI& url) { outcomes.success(url.toString()); },
        outcomes.onFailure(), noRetry());
    EXPECT_EQ(outcomes.wait(), std::vector<std::string>{"failure"});
    ASSERT_TRUE(outcomes.error());
    EXPECT_EQ(outcomes.error()->getCode(), c.expected);
  }
}

TEST_F(SondrelLocatorServiceTest, EachUrlOperationDeliversItsUrlAndRecordsItsDelivery) {
  const std::string media = service().httpUrl("/bytes/100");
  mLocator->setUrl("C", media);
  mLocator->setUrl("H", media + "?h");
  mLocator->setUrl("M", media + "?m");
  struct Case {
    const char* what;
    std::function<void(Outcomes&)> call;
    std::string expected;
    std::string path;
    std::string api;
  };
  const auto url = [](Outcomes& outcomes) {
    return [&outcomes, held = outcomes.token()](const URI& value) {
      outcomes.success(value.toString());
    };
  };
  const std::string tagPath = "/t/" + mLocator->tag();
  const std::vector<Case> cases = {
      {"progressive",
       [&](Outcomes& o) {
         client().getProgressiveStreamingURLs(TrackURI("coid://C"), url(o), o.onFailure(),
                                              noRetry());
       },
       media, tagPath + "/vexl/getStreamingURLs", "getStreamingURLs"},
      {"HLS",
       [&](Outcomes& o) {
         client().getHlsStreamingURLs(TrackURI("hlszeln://H"), url(o), o.onFailure(), noRetry());
       },
       media + "?h", tagPath + "/vexl/getStreamingURLs", "getStreamingURLs"},
      {"on demand",
       [&](Outcomes& o) {
         client().getOnDemandStreamingURLs(TrackURI("staticmcid://M"), url(o), o.onFailure(),
                                           noRetry());
       },
       media + "?m", tagPath + "/brivo/", "GetOnDemandStreamingURLs"},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t reportedBefore = mReporter->events().size();
    Outcomes outcomes;
    c.call(outcomes);
    EXPECT_EQ(outcomes.wait(), std::vector<std::string>{c.expected});
    const std::vector<LocatorRequest> requests = mLocator->requests();
    ASSERT_EQ(requests.size(), ++sent);
    EXPECT_EQ(requests.back().path, c.path);
    const std::vector<MetricsEvent> events = mReporter->events();
    ASSERT_EQ(events.size(), reportedBefore + 2);
    const auto& attributes = events[reportedBefore].getAttributes();
    EXPECT_EQ(attributes.at("flexEventName"), "PlenkorDeliveryServiceResponse200");
    EXPECT_EQ(attributes.at("flexStr3"), c.api);
  }
}

TEST_F(SondrelLocatorServiceTest, LiveUrlsComeWithTheirTimesOrNotAtAll) {
  const std::string media = service().httpUrl("/bytes/100");
  mLocator->setUrl("L", media);
  {
    Outcomes outcomes;
    EXPECT_EQ(liveUrlOf("livemcid://L", outcomes),
              (std::vector<std::string>{media + " 1700000000000 1700003600000"}));
  }
  mLocator->setLiveTimes("L", "-5", "9000000000000");
  {
    Outcomes outcomes;
    EXPECT_EQ(liveUrlOf("livemcid://L", outcomes),
              (std::vector<std::string>{media + " -5 9000000000000"}));
  }
  LogCapture log;
  mLocator->setLiveTimes("L", "100", "omit");
  {
    Outcomes outcomes;
    EXPECT_EQ(liveUrlOf("livemcid://L", outcomes), std::vector<std::string>{"failure"});
    EXPECT_EQ(outcomes.error()->getCode(), Error::kUnrecognizedResponseStructure);
    EXPECT_EQ(log.containing(" and expiration time ptr: 0").size(), 1u);
  }
}

TEST_F(SondrelLocatorServiceTest, ALiveRequestThatFailedInTheNetworkSaysSo) {
  LogCapture log;
  mEndpoints.brivoEndpoint = URI("http://127.0.0.1:1/brivo");
  Outcomes outcomes;
  EXPECT_EQ(liveUrlOf("livemcid://L", outcomes), std::vector<std::string>{"failure"});
  EXPECT_EQ(outcomes.error()->getCode(), Error::kNetworkRequestFailed);
  EXPECT_TRUE(log.containing("had Parse failure").empty());
}

TEST_F(SondrelLocatorServiceTest, ALicenceArrivesWholeAndEveryUnusableAnswerFails) {
  mLocator->setLicense("X", std::string("key\0bytes\0", 10));
  {
    Outcomes outcomes;
    EXPECT_EQ(licenseOf("zeln://X", outcomes),
              std::vector<std::string>{"license " + std::string("key\0bytes\0", 10)});
    const std::vector<LocatorRequest> requests = mLocator->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find(R"("licenseChallenge":"Y2hhbGxlbmdl")"), std::string::npos);
  }
  struct Case {
    const char* what;
    int status;
    std::string body;
    Error::Code expected;
  };
  const std::vector<Case> cases = {
      {"no licence", 200, R"({"other":1})", Error::kUnrecognizedResponseStructure},
      {"licence not a string", 200, R"({"license":42})", Error::kUnrecognizedResponseStructure},
      {"root not an object", 200, R"(["license"])", Error::kUnrecognizedResponseStructure},
      {"an empty array", 200, "[]", Error::kUnrecognizedResponseStructure},
      {"a number", 200, "42", Error::kUnrecognizedResponseStructure},
      {"licence not Base64", 200, R"({"license":"no*base64"})",
       Error::kUnrecognizedResponseStructure},
      {"an error instead", 200, R"({"__type":"x#ThrottlingException","message":"m"})",
       Error::kThrottlingError},
      // A failing status names its cause; an error page is no JSON to parse.
      {"service unavailable", 503, "Service Unavailable", Error::kServiceUnavailable},
      {"server error", 500, "<html>oops</html>", Error::kInternalError},
      {"too many requests", 429, "slow down", Error::kThrottlingError},
      // The service's own error, when the body names one, says more.
      {"an error with a server status", 500, R"({"__type":"x#ValidationException","message":"m"})",
       Error::kValidationError},
      {"a failing status without an error", 503, R"({"other":1})", Error::kServiceUnavailable},
  };
  // At debug level the other answers show their bodies; a licence's does not.
  const LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mLocator->push("getLicenseForPlaybackV2", c.status, c.body);
    Outcomes outcomes;
    EXPECT_EQ(licenseOf("zeln://X", outcomes), std::vector<std::string>{"failure"});
    EXPECT_EQ(outcomes.error()->getCode(), c.expected);
  }
  // A licence is a key: no line shows one.
  EXPECT_TRUE(log.containing("no*base64").empty());
  EXPECT_EQ(log.containing("Received license response").size(), cases.size());
}

TEST_F(SondrelLocatorServiceTest, StatusAnswersAreCheckedBeforeTheyAreBelieved) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;  // "status" or "failure"
    Error::Code error;     // of the failure, or of the response
  };
  const std::string entry =
      R"({"contentID":{"identifier":"C","identifierType":"COID"},"deviceToken":{"deviceTypeId":"t","deviceId":"d"},)"
      R"("deviceName":"Kitchen","streamingStatus":"PLAY","elapsedTime":3000000000,"currentTime":12})";
  const std::vector<Case> cases = {
      {"the least success", R"({"statusCode":"SUCCESS","statusMessage":"","requestId":"r"})",
       "status", Error::kNoError},
      {"concurrency limit",
       R"({"statusCode":"MAX_CONCURRENCY_REACHED","statusMessage":"m","requestId":"r"})", "status",
       Error::kMaxConcurrencyError},
      {"another error", R"({"statusCode":"INTERNAL_ERROR","statusMessage":"m","requestId":"r"})",
       "failure", Error::kInternalError},
      {"no request id", R"({"statusCode":"SUCCESS","statusMessage":""})", "failure",
       Error::kUnrecognizedResponseStructure},
      {"an entry without a device id",
       R"({"statusCode":"SUCCESS","statusMessage":"","requestId":"r","streamingStatusResponseList":[{"contentID":)"
       R"({"identifier":"C","identifierType":"COID"},"deviceToken":{"deviceTypeId":"t","deviceId":""}}]})",
       "failure", Error::kUnrecognizedResponseStructure},
      {"a scalar root", R"("SUCCESS")", "failure", Error::kUnrecognizedResponseStructure},
      {"an array", "[]", "failure", Error::kUnrecognizedResponseStructure},
      {"a number", "42", "failure", Error::kUnrecognizedResponseStructure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mLocator->push("updateStreamingStatus", 200, c.body);
    Outcomes outcomes;
    std::optional<Vexl::UpdateStreamingStatusResponse> response;
    EXPECT_EQ(statusOf(outcomes, response), std::vector<std::string>{c.expected});
    if (c.expected == "status") {
      ASSERT_TRUE(response);
      EXPECT_EQ(response->error.getCode(), c.error);
      EXPECT_EQ(response->requestId, "r");
      EXPECT_TRUE(response->streamingStatusResponseList.empty());
      EXPECT_EQ(response->inactivityThreshold, 0);
    } else {
      ASSERT_TRUE(outcomes.error());
      EXPECT_EQ(outcomes.error()->getCode(), c.error);
    }
  }

  mLocator->push(
      "updateStreamingStatus", 200,
      R"({"statusCode":"SUCCESS","statusMessage":"","requestId":"r-2","inactivityThreshold":900,)"
      R"("streamingStatusResponseList":[)" +
          entry + "]}");
  Outcomes outcomes;
  std::optional<Vexl::UpdateStreamingStatusResponse> response;
  EXPECT_EQ(statusOf(outcomes, response), std::vector<std::string>{"status"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->inactivityThreshold, 900);
  ASSERT_EQ(response->streamingStatusResponseList.size(), 1u);
  const auto& stream = response->streamingStatusResponseList[0];
  EXPECT_EQ(stream.contentID.identifier, "C");
  EXPECT_EQ(stream.deviceToken.deviceId, "d");
  EXPECT_EQ(stream.deviceName, "Kitchen");
  EXPECT_EQ(stream.streamingStatus, "PLAY");
  // Beyond 32 bits the time is not taken.
  EXPECT_EQ(stream.elapsedTime, 0);
  EXPECT_EQ(stream.currentTime, 12);
}

TEST_F(SondrelLocatorServiceTest, TerminateEndsInExactlyOneCallback) {
  struct Case {
    const char* what;
    std::optional<std::string> body;  // none: the fake's own success
    std::string expected;
    Error::Code error;
  };
  const std::vector<Case> cases = {
      {"success", std::nullopt, "terminated", Error::kNoError},
      {"error status", R"({"statusCode":"ns#ThrottlingException","statusMessage":"busy"})",
       "failure", Error::kThrottlingError},
      {"no status", R"({"statusMessage":"busy"})", "failure", Error::kJSONParseError},
      {"an array", std::string("[]"), "failure", Error::kUnrecognizedResponseStructure},
      {"a number", std::string("42"), "failure", Error::kUnrecognizedResponseStructure},
  };
  StreamingStatusUpdate update;
  update.uri = URI("coid://C");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.body) mLocator->push("terminateAndUpdateStreamingStatus", 200, *c.body);
    Outcomes outcomes;
    client().terminateAndUpdateStreamingStatus(
        update, "Kitchen", [&outcomes, held = outcomes.token()] { outcomes.success("terminated"); },
        outcomes.onFailure(), noRetry());
    EXPECT_EQ(outcomes.wait(), std::vector<std::string>{c.expected});
    if (c.error != Error::kNoError) {
      EXPECT_EQ(outcomes.error()->getCode(), c.error);
    }
  }
  // Every request arrived, and each body named the device whose stream ends.
  for (const LocatorRequest& request : mLocator->requests()) {
    EXPECT_NE(request.body.find(R"("oldDeviceName":"Kitchen")"), std::string::npos);
  }
}

TEST(SondrelLocatorServiceConfigTest, OnlyTheDeviceAndVersionAreRequired) {
  struct Case {
    ServiceEndpoints endpoints;
    bool valid;
  };
  const std::vector<Case> cases = {
      {ServiceEndpoints("c", "t", "d", "m", "US", "1", false), true},
      {ServiceEndpoints("", "t", "d", "", "", "1", false), true},
      {ServiceEndpoints("c", "t", "d", "m", "US", "", false), false},
      {ServiceEndpoints("c", "", "d", "m", "US", "1", false), false},
      {ServiceEndpoints("c", "t", "", "m", "US", "1", false), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SondrelLocatorService::isConfigValid(c.endpoints), c.valid)
        << c.endpoints.customerId << "/" << c.endpoints.deviceTypeId << "/" << c.endpoints.deviceId
        << "/" << c.endpoints.appVersion;
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
