// Credentials installed and cleared through the player reach the service's
// requests: signed ones pass the loopback service's check.
#include "engine/EngineTestSupport.h"

#include "core/URI.h"
#include "network/NoRetryPolicy.h"
#include "network/RequestFront.h"
#include "services/Authenticator.h"
#include "services/ServicesTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/TestService.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

// Completes a promise with the status of the answer.
class StatusHandler : public Http::ResponseBodyHandler {
 public:
  void onBody(const Http::Request&, const std::string&) override {}
  void onComplete(const Http::Request&, const Http::Response& response) override {
    status.set_value(response.statusCode);
  }
  std::promise<uint16_t> status;
};

// Started on first use and stopped when the program ends.
TestService& loopbackService() {
  static TestService service;
  return service;
}

// The service outlives a test, so every run of a test takes tags of its own.
std::string freshTag(const std::string& name) {
  static std::atomic<int> runs{0};
  return name + "-" + std::to_string(++runs);
}

class EngineCredentialsTest : public EngineFixture {
 protected:
  // Builds a service request to /t/<tag>/op, authenticates it as the service
  // clients do and sends it through the engine's client; the answer's status.
  uint16_t send(const std::string& tag) {
    Http::Request request(URI(loopbackService().httpUrl("/t/" + tag + "/op?x=1")));
    request.setBody("{\"k\":\"v\"}");
    Authenticator::authenticate(request);
    auto handler = std::make_shared<StatusHandler>();
    std::future<uint16_t> status = handler->status.get_future();
    Http::post(request, handler, Http::kRequestIdHeader, std::make_unique<Http::NoRetryPolicy>());
    EXPECT_EQ(std::future_status::ready, status.wait_for(kPoolTimeout));
    return status.get();
  }

  // The credential headers and the signature check of each request under the tag.
  std::vector<std::string> received(const std::string& tag) {
    rapidjson::Document entries;
    entries.Parse(loopbackService().fetch("/_t/" + tag + "/requests").c_str());
    std::vector<std::string> seen;
    for (const auto& entry : entries.GetArray()) {
      std::string line = entry["signature"].GetString();
      for (const auto& header : entry["headers"].GetArray()) {
        const std::string name = header[0].GetString();
        if (name.rfind("x-ktq-", 0) == 0 || name == "x-tvn-access-token") line += " " + name;
      }
      seen.push_back(line);
    }
    return seen;
  }
};

TEST_F(EngineCredentialsTest, SigningCredentialsPassTheServiceUntilCleared) {
  const TestRsaKey& key = TestRsaKey::instance();
  const std::string checked = freshTag("engine-signed");
  const std::string unchecked = freshTag("engine-cleared");
  loopbackService().fetch("/_t/" + checked + "/key?n=" + key.modulusHex +
                          "&e=" + std::to_string(key.exponent));
  mAuthenticationListener->accessToken = "engine-token";
  mAuthenticationListener->signingKey = key.bareBody;
  initPlayer([](PlayerConfig& config) { config.authStrategy = 1; });

  mPlayer->refreshCredentials();
  EXPECT_EQ(200, send(checked));
  mPlayer->clearCredentials();
  EXPECT_EQ(403, send(checked));
  EXPECT_EQ(200, send(unchecked));

  EXPECT_EQ((std::vector<std::string>{"valid x-ktq-alg x-ktq-signature x-ktq-token",
                                      "missing signing headers"}),
            received(checked));
  EXPECT_EQ(std::vector<std::string>{"unchecked"}, received(unchecked));
}

TEST_F(EngineCredentialsTest, AccessTokenModeAddsTheTokenHeader) {
  const std::string tag = freshTag("engine-oauth");
  mAuthenticationListener->accessToken = "engine-token";
  initPlayer([](PlayerConfig& config) { config.authStrategy = 0; });
  mPlayer->refreshCredentials();
  EXPECT_EQ(200, send(tag));
  EXPECT_EQ(std::vector<std::string>{"unchecked x-tvn-access-token"}, received(tag));
}

TEST_F(EngineCredentialsTest, CredentialCallsWithoutAnEngineDoNotThrow) {
  mPlayer = createPlayer();
  LogCapture log;
  EXPECT_NO_THROW(mPlayer->refreshCredentials());
  EXPECT_NO_THROW(mPlayer->clearCredentials());
  EXPECT_EQ(2u, log.containing("Attempted to access an uninitialized Authenticator.").size());
}

}  // namespace
}  // namespace test
}  // namespace plenkor
