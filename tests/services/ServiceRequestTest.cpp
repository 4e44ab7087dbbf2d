// Service requests through the engine's HTTP client to the loopback service:
// the credentials that arrive there, and the answers read back.
#include "services/ServicesTestSupport.h"

#include "http/HttpTestSupport.h"
#include "metrics/Metrics.h"
#include "network/NoRetryPolicy.h"
#include "network/RequestFront.h"
#include "services/Authenticator.h"
#include "services/KTQAuthStrategy.h"
#include "services/OauthStrategy.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/MediaTool.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

class ServiceRequestTest : public LoopbackClientFixture {
 protected:
  void SetUp() override {
    LoopbackClientFixture::SetUp();
    if (HasFatalFailure()) return;
    Authenticator::initialize();
    Metrics::setReporter(mReporter);
  }
  void TearDown() override {
    Metrics::shutdown();
    Authenticator::shutdown();
    LoopbackClientFixture::TearDown();
  }

  void registerKey(const std::string& tag) {
    const TestRsaKey& key = TestRsaKey::instance();
    service().fetch("/_t/" + tag + "/key?n=" + key.modulusHex +
                    "&e=" + std::to_string(key.exponent));
  }
  void pushAnswer(const std::string& tag, int status, const std::string& body) {
    service().fetch("/_t/" + tag + "/push?reply_status=" + std::to_string(status) +
                    "&reply_body=" + percentEncode(body));
  }
  // What the service received under the tag.
  rapidjson::Document received(const std::string& tag) {
    rapidjson::Document document;
    document.Parse(service().fetch("/_t/" + tag + "/requests").c_str());
    return document;
  }
  static std::string headerOf(const rapidjson::Value& entry, const std::string& name) {
    for (const auto& header : entry["headers"].GetArray()) {
      if (name == header[0].GetString()) return header[1].GetString();
    }
    return std::string();
  }
  static std::vector<std::string> credentialHeaders(const rapidjson::Value& entry) {
    std::vector<std::string> names;
    for (const auto& header : entry["headers"].GetArray()) {
      const std::string name = header[0].GetString();
      if (name.rfind("x-ktq-", 0) == 0 || name == "x-tvn-access-token") names.push_back(name);
    }
    return names;
  }

  // Authenticates the request as a service client does, then posts it.
  std::shared_ptr<RecordingBodyHandler> send(Http::Request request,
                                             const std::string& bodyAfterSigning = "") {
    Authenticator::authenticate(request);
    if (!bodyAfterSigning.empty()) request.setBody(bodyAfterSigning);
    auto handler = std::make_shared<RecordingBodyHandler>();
    Http::post(request, handler, Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());
    EXPECT_TRUE(handler->recording->waitForCompletion());
    return handler;
  }

  std::shared_ptr<RecordingUrlHandler> fetchValue(const std::string& pathAndQuery) {
    auto handler = std::make_shared<RecordingUrlHandler>(
        TrackURI("zeln://B00TRACK"), "getDashManifestsV2", "/contentResponseList/0/manifest");
    Http::Request request(URI(service().httpUrl(pathAndQuery)));
    request.setBody("{}");
    Authenticator::authenticate(request);
    Http::post(request, handler, Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());
    EXPECT_TRUE(handler->waitForOutcome());
    return handler;
  }

  std::shared_ptr<RecordingReporter> mReporter = std::make_shared<RecordingReporter>();
};

TEST_F(ServiceRequestTest, SignedRequestsPassTheServicesCheckUntilTheBodyChanges) {
  const TestRsaKey& key = TestRsaKey::instance();
  const struct {
    const char* tag;
    std::string key;
  } forms[] = {{"signed-pem", key.pkcs1Pem}, {"signed-bare", key.bareBody}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.tag);
    const std::string tag = form.tag;
    registerKey(tag);
    Authenticator::setStrategy(std::make_unique<KTQAuthStrategy>("T", form.key));

    Http::Request request(URI(service().httpUrl("/t/" + tag + "/a/b?x=1")));
    request.setBody("{}");
    EXPECT_EQ(200, send(request)->recording->response->statusCode);
    // Dot segments and escapes leave exactly as they were signed.
    Http::Request unusual(URI(service().httpUrl("/t/" + tag + "/a/./b/../c?x=%2F&y=a+b")));
    EXPECT_EQ(200, send(unusual)->recording->response->statusCode);
    const auto refused = send(request, "{\"x\":1}");
    EXPECT_EQ(403, refused->recording->response->statusCode);
    EXPECT_NE(std::string::npos, refused->recording->body.find("AuthenticationException"));

    const rapidjson::Document entries = received(tag);
    ASSERT_EQ(3u, entries.Size());
    EXPECT_STREQ("valid", entries[0]["signature"].GetString());
    EXPECT_STREQ(("/t/" + tag + "/a/b?x=1").c_str(), entries[0]["target"].GetString());
    EXPECT_STREQ("valid", entries[1]["signature"].GetString());
    EXPECT_STREQ(("/t/" + tag + "/a/./b/../c?x=%2F&y=a+b").c_str(),
                 entries[1]["target"].GetString());
    EXPECT_STREQ("signature does not verify", entries[2]["signature"].GetString());
    const std::string value = headerOf(entries[0], "x-ktq-signature");
    const std::string timestamp = value.substr(value.find(':') + 1);
    EXPECT_EQ(20u, timestamp.size());
    EXPECT_EQ('Z', timestamp.back());
    EXPECT_EQ("T", headerOf(entries[0], "x-ktq-token"));
    EXPECT_EQ("SHA256withRSA:1.0", headerOf(entries[0], "x-ktq-alg"));
  }
}

TEST_F(ServiceRequestTest, EachStrategyPutsOnlyItsOwnHeaders) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  const struct {
    const char* tag;
    std::function<std::unique_ptr<AuthStrategy>()> make;
    std::vector<std::string> headers;
  } cases[] = {
      {"oauth", [] { return std::make_unique<OauthStrategy>("access"); }, {"x-tvn-access-token"}},
      {"cleared", [] { return nullptr; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    Authenticator::setStrategy(c.make());
    LogCapture log;
    send(Http::Request(URI(service().httpUrl(std::string("/t/") + c.tag + "/op"))));
    const rapidjson::Document entries = received(c.tag);
    ASSERT_EQ(1u, entries.Size());
    EXPECT_EQ(c.headers, credentialHeaders(entries[0]));
    EXPECT_EQ(c.headers.empty() ? 1u : 0u,
              log.containing("Skipped authentication due to missing AuthStrategy.").size());
  }
  EXPECT_EQ("access", headerOf(received("oauth")[0], "x-tvn-access-token"));
}

TEST_F(ServiceRequestTest, UrlAnswersEndInTheValueOrTheMappedError) {
  const struct {
    const char* tag;
    int status;
    std::string body;
    Error::Code expected;
    const char* responseEvent;
  } cases[] = {
      {"url-value", 200, R"({"contentResponseList":[{"manifest":"<MPD/>"}]})", Error::kNoError,
       "PlenkorDeliveryServiceResponse200"},
      {"url-empty-body", 200, "", Error::kJSONParseError, "PlenkorDeliveryServiceResponse200"},
      {"url-throttled", 400, R"({"__type":"a#ThrottlingException","message":"m"})",
       Error::kThrottlingError, "PlenkorDeliveryServiceResponse4xx"},
      {"url-empty-value", 200, R"({"contentResponseList":[{"manifest":""}]})",
       Error::kEmptyManifestList, "PlenkorDeliveryServiceResponse200"},
      {"url-missing", 200, R"({"contentResponseList":[{}]})", Error::kUnrecognizedResponseStructure,
       "PlenkorDeliveryServiceResponse200"},
      // Nothing at that address names an error of the service's own: no
      // service answers there.
      {"url-not-found", 404, R"({"message":"no such operation"})", Error::kServiceUnavailable,
       "PlenkorDeliveryServiceResponse4xx"},
      {"url-server", 503, "Service Unavailable", Error::kServiceUnavailable,
       "PlenkorDeliveryServiceResponse5xx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    pushAnswer(c.tag, c.status, c.body);
    auto reporter = std::make_shared<RecordingReporter>();
    Metrics::shutdown();
    Metrics::setReporter(reporter);
    LogCapture log;
    const auto handler = fetchValue(std::string("/t/") + c.tag + "/getDashManifestsV2");
    EXPECT_EQ(1, handler->outcomes());
    if (c.expected == Error::kNoError) {
      EXPECT_EQ("<MPD/>", handler->value().value_or(""));
    } else {
      ASSERT_TRUE(handler->failure());
      EXPECT_EQ(c.expected, handler->failure()->getCode());
    }
    if (c.body.empty()) {
      EXPECT_EQ(1u, log.containing("had Parse failure: The document is empty.").size());
    }
    EXPECT_EQ((std::vector<std::string>{c.responseEvent, "PlenkorVexlTrackLoad"}),
              reporter->names());
    EXPECT_EQ(std::to_string(c.status), reporter->events()[0].getAttributes().at("flexStr2"));
  }
}

TEST_F(ServiceRequestTest, ADroppedConnectionIsANetworkFailureWithoutParsing) {
  LogCapture log;
  const auto handler = fetchValue("/t/url-dropped/getDashManifestsV2?drop=1");
  ASSERT_TRUE(handler->failure());
  EXPECT_EQ(Error::kNetworkRequestFailed, handler->failure()->getCode());
  EXPECT_TRUE(log.containing("Parse failure").empty());
  EXPECT_EQ(std::vector<std::string>{"PlenkorDeliveryServiceRequestFailed"}, mReporter->names());
  EXPECT_EQ("zeln", mReporter->events()[0].getAttributes().at("flexStr1"));
}

}  // namespace
}  // namespace test
}  // namespace plenkor
