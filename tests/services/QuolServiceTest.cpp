// The play-queue service client against the loopback play-queue service:
// the request it builds and how each kind of answer ends.
#include "config/ServiceEndpoints.h"
#include "core/TrackURI.h"
#include "http/HttpTestSupport.h"
#include "network/NoRetryPolicy.h"
#include "services/Authenticator.h"
#include "services/OauthStrategy.h"
#include "services/QuolService.h"
#include "services/ServiceCallOutcome.h"
#include "support/LogCapture.h"
#include "support/ScriptedServiceFake.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace plenkor {
namespace test {
namespace {

using QuolOutcome = ServiceCallOutcome<std::pair<std::string, std::string>>;

class QuolServiceTest : public LoopbackClientFixture {
 protected:
  void SetUp() override {
    LoopbackClientFixture::SetUp();
    if (HasFatalFailure()) return;
    Authenticator::initialize();
    mPlayQueue = std::make_unique<ScriptedServiceFake>(service(), "quol", "playqueue", "quol");
  }
  void TearDown() override {
    Authenticator::shutdown();
    LoopbackClientFixture::TearDown();
  }

  ServiceEndpoints endpoints(const std::string& suffix = "") const {
    ServiceEndpoints endpoints("customer-7", "device-type-7", "device-7", "MKT-US", "US", "1.0",
                               false);
    endpoints.quolEndpoint = URI(mPlayQueue->endpoint(suffix));
    // Not read: the request's target is built in.
    endpoints.quolTargetValuePrefix = "configured.Prefix.";
    return endpoints;
  }

  std::shared_ptr<QuolOutcome> lookUp(const std::string& track, const ServiceEndpoints& from) {
    auto outcome = std::make_shared<QuolOutcome>();
    QuolService(from).getTrackAndQueueMetadata(
        TrackURI(track),
        [outcome](const std::string& identifier, const std::string& type) {
          outcome->succeed(std::make_pair(identifier, type));
        },
        [outcome](const Error& error) { outcome->fail(error); },
        std::make_unique<Http::NoRetryPolicy>());
    EXPECT_TRUE(outcome->wait());
    return outcome;
  }

  std::unique_ptr<ScriptedServiceFake> mPlayQueue;
};

TEST_F(QuolServiceTest, TheRequestAlwaysNamesTheCustomerAndTheBuiltInTarget) {
  // A trailing "/" of the endpoint stays: the operation follows one more "/".
  const struct {
    const char* suffix;
    const char* path;
  } cases[] = {{"", "/getTrackAndQueueMetadata"}, {"/", "//getTrackAndQueueMetadata"}};
  Authenticator::setStrategy(std::make_unique<OauthStrategy>("token-7"));
  mPlayQueue->control("track?trackId=" + percentEncode("https://h.invalid/a?b=1") +
                      "&identifier=B0TRACK&type=ZELN");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const size_t before = mPlayQueue->requests().size();
    const auto outcome = lookUp("https://h.invalid/a?b=1", endpoints(c.suffix));
    EXPECT_EQ(outcome->value, std::make_pair(std::string("B0TRACK"), std::string("ZELN")));
    const auto requests = mPlayQueue->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const ScriptedRequest& request = requests.back();
    EXPECT_EQ(request.target, "/t/" + mPlayQueue->tag() + "/quol" + c.path);
    EXPECT_EQ(request.body,
              R"({"trackId":"https://h.invalid/a?b=1","customerInfo":{"customerId":"customer-7",)"
              R"("deviceType":"device-type-7","deviceId":"device-7"},)"
              R"("allowedParentalControls":{"hasExplicitLanguage":true}})");
    EXPECT_EQ(request.header("X-Tvn-Target"),
              "com.tolvane.quolservice.model.client.external.voiceenabled."
              "QuolServiceExternalVoiceEnabledClient.getTrackAndQueueMetadata");
    EXPECT_EQ(request.header("x-tvn-access-token"), "token-7");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  }
}

TEST_F(QuolServiceTest, AnswersWithoutTheMetadataFailWithTheirReason) {
  const struct {
    const char* name;
    const char* body;
    Error::Code error;
    const char* logged;
  } cases[] = {
      // Answers that are no object at all have no members to look up.
      {"an array", "[]", Error::kUnrecognizedResponseStructure,
       "trackMetadata key not found in json object"},
      {"a number", "42", Error::kUnrecognizedResponseStructure,
       "trackMetadata key not found in json object"},
      {"identifier only", R"({"trackMetadata":{"identifier":"B0"}})",
       Error::kUnrecognizedResponseStructure,
       "identifier key not found in trackMetadata json object"},
      {"identifier not a string", R"({"trackMetadata":{"identifier":7,"identifierType":"ZELN"}})",
       Error::kUnrecognizedResponseStructure,
       "identifier key not found in trackMetadata json object"},
      {"no metadata", R"({"other":{}})", Error::kUnrecognizedResponseStructure,
       "trackMetadata key not found in json object"},
      {"service error", R"({"__type":"com.test#ThrottlingException","message":"m"})",
       Error::kThrottlingError,
       "Service response for api: getTrackAndQueueMetadata had an error: "},
      {"not JSON", "[", Error::kJSONParseError,
       "QUOL JSON response for getTrackAndQueueMetadata had Parse failure: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mPlayQueue->push("getTrackAndQueueMetadata", 200, c.body);
    LogCapture log;
    const auto outcome = lookUp("https://h.invalid/x", endpoints());
    EXPECT_EQ(outcome->calls, 1);
    ASSERT_TRUE(outcome->failure);
    EXPECT_EQ(outcome->failure->getCode(), c.error);
    EXPECT_EQ(log.containing(c.logged).size(), 1u) << c.logged;
    EXPECT_EQ(
        log.containing("QUOL Response for api: getTrackAndQueueMetadata is: [HTTP Status: 200")
            .size(),
        1u);
  }
}

}  // namespace
}  // namespace test
}  // namespace plenkor
