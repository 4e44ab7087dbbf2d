// The authenticator and its strategies, without the network.
#include "services/ServicesTestSupport.h"

#include "core/Broker.h"
#include "core/EventNames.h"
#include "network/Request.h"
#include "services/Authenticator.h"
#include "services/Base64.h"
#include "services/KTQAuthStrategy.h"
#include "services/OauthStrategy.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace test {
namespace {

const char kUninitialized[] = "Attempted to access an uninitialized Authenticator.";
const char kSkipped[] = "Skipped authentication due to missing AuthStrategy.";
const char kSignatureFailed[] =
    "Failed to get signature (mismatch between customer ID and user name, or user not logged in)";

Http::Request signedRequest() {
  Http::Request request(URI("https://service.invalid/a/b?x=1"));
  request.setBody("{}");
  return request;
}

std::vector<std::string> headerNames(const Http::Request& request) {
  std::vector<std::string> names;
  for (const auto& header : request.headers()) names.push_back(header.first);
  return names;
}

std::string header(const Http::Request& request, const std::string& name) {
  const auto found = request.headers().find(name);
  return found == request.headers().end() ? std::string() : found->second;
}

class AuthenticatorTest : public DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kApplicationCallbackThread);
    Broker::initialize();
    mConfigured = Broker::subscribe(
        EventNames::kAuthenticatorAuthenticationConfigured,
        [this](const AnyArgs& values) {
          EXPECT_EQ(0u, values.size());
          ++mPublished;
        },
        Dispatcher::kApplicationCallbackThread);
    Authenticator::initialize();
  }
  void TearDown() override {
    Authenticator::shutdown();
    mConfigured.reset();
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }

  int published() {
    EXPECT_TRUE(drain(Dispatcher::kApplicationCallbackThread));
    return mPublished.load();
  }

  std::shared_ptr<Connection> mConfigured;
  std::atomic<int> mPublished{0};
};

TEST_F(AuthenticatorTest, EveryOperationThrowsWithoutAnAuthenticator) {
  Authenticator::shutdown();
  Authenticator::shutdown();  // a second shutdown does nothing
  EXPECT_FALSE(Authenticator::isInitialized());
  Http::Request request = signedRequest();
  const auto expectThrow = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(kUninitialized, e.what());
    }
  };
  expectThrow([&] { Authenticator::authenticate(request); });
  expectThrow([] { Authenticator::hasCredentials(); });
  expectThrow([] { Authenticator::setStrategy(std::make_unique<OauthStrategy>("t")); });
  EXPECT_TRUE(request.headers().empty());
  EXPECT_EQ(0, published());

  Authenticator::initialize();
  Authenticator::setStrategy(std::make_unique<OauthStrategy>("t"));
  Authenticator::initialize();  // a second initialize keeps the strategy
  EXPECT_TRUE(Authenticator::hasCredentials());
}

// Nobody signed in is an ordinary state: the line is at debug.
TEST_F(AuthenticatorTest, WithoutUsableCredentialsRequestsGoOutUnchanged) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  const struct {
    const char* name;
    std::function<std::unique_ptr<AuthStrategy>()> make;
  } cases[] = {
      {"no strategy", [] { return nullptr; }},
      {"empty token", [] { return std::make_unique<OauthStrategy>(""); }},
      {"signing without key", [] { return std::make_unique<KTQAuthStrategy>("token", ""); }},
      {"signing without token",
       [] { return std::make_unique<KTQAuthStrategy>("", TestRsaKey::instance().pkcs1Pem); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Authenticator::setStrategy(c.make());
    EXPECT_FALSE(Authenticator::hasCredentials());
    LogCapture log;
    Http::Request request = signedRequest();
    Authenticator::authenticate(request);
    EXPECT_TRUE(request.headers().empty());
    const auto skipped = log.containing(kSkipped);
    ASSERT_EQ(1u, skipped.size());
    EXPECT_EQ(skipped[0].level, PlayerLogLevel::Debug);
    EXPECT_TRUE(log.containing("Empty Oauth token").empty());
  }
  EXPECT_EQ(4, published());
}

TEST_F(AuthenticatorTest, OauthAddsOnlyTheAccessToken) {
  Authenticator::setStrategy(std::make_unique<OauthStrategy>("Bearer-less token"));
  Http::Request request = signedRequest();
  Authenticator::authenticate(request);
  EXPECT_EQ(std::vector<std::string>{"x-tvn-access-token"}, headerNames(request));
  EXPECT_EQ("Bearer-less token", header(request, "x-tvn-access-token"));
  EXPECT_EQ("{}", request.body());

  // Applied directly, an empty token logs its own line and changes nothing.
  LogCapture log;
  Http::Request direct(URI("https://service.invalid/p?key=secret"));
  OauthStrategy("").apply(direct);
  EXPECT_TRUE(direct.headers().empty());
  const auto lines =
      log.containing("Empty Oauth token. Skipping request authentication for request to ");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(std::string::npos, lines[0].message.find("secret"));
}

TEST_F(AuthenticatorTest, RemovingTheStrategyPublishesAndLeavesNoCredentials) {
  Authenticator::setStrategy(std::make_unique<OauthStrategy>("t"));
  EXPECT_TRUE(Authenticator::hasCredentials());
  Authenticator::setStrategy(nullptr);
  EXPECT_FALSE(Authenticator::hasCredentials());
  EXPECT_EQ(2, published());
}

TEST_F(AuthenticatorTest, TextToSignFollowsTheFixedLayout) {
  Http::Request request(URI("https://service.invalid/a/b?x=1"));
  request.setBody("{}");
  EXPECT_EQ("POST\n/a/b?x=1\nS\n{}\nT", KTQAuthStrategy::stringToSign(request, "T", "S"));
  Http::Request bare(URI("http://other.invalid:8080/a/b"));
  EXPECT_EQ("POST\n/a/b\nS\n\nT", KTQAuthStrategy::stringToSign(bare, "T", "S"));
  Http::Request root(URI("http://127.0.0.1"));
  EXPECT_EQ("POST\n\nS\n\nT", KTQAuthStrategy::stringToSign(root, "T", "S"));
}

TEST_F(AuthenticatorTest, TimestampsAreUtcSecondsWithZ) {
  const std::string timestamp = KTQAuthStrategy::currentTimestamp();
  ASSERT_EQ(20u, timestamp.size()) << timestamp;
  EXPECT_EQ('Z', timestamp.back());
  EXPECT_EQ('T', timestamp[10]);
  for (size_t i : {4u, 7u}) EXPECT_EQ('-', timestamp[i]);
  for (size_t i : {13u, 16u}) EXPECT_EQ(':', timestamp[i]);
}

TEST_F(AuthenticatorTest, SignaturesVerifyWithThePublicKeyForEitherKeyForm) {
  const TestRsaKey& key = TestRsaKey::instance();
  for (const std::string& form : {key.pkcs1Pem, key.bareBody}) {
    Authenticator::setStrategy(std::make_unique<KTQAuthStrategy>("T0K", form));
    EXPECT_TRUE(Authenticator::hasCredentials());
    Http::Request request = signedRequest();
    Authenticator::authenticate(request);
    EXPECT_EQ((std::vector<std::string>{"x-ktq-alg", "x-ktq-signature", "x-ktq-token"}),
              headerNames(request));
    EXPECT_EQ("SHA256withRSA:1.0", header(request, "x-ktq-alg"));
    EXPECT_EQ("T0K", header(request, "x-ktq-token"));

    const std::string value = header(request, "x-ktq-signature");
    const size_t colon = value.find(':');
    ASSERT_NE(std::string::npos, colon);
    const std::string timestamp = value.substr(colon + 1);
    EXPECT_EQ(20u, timestamp.size());
    const std::string signature = base64Decode(value.substr(0, colon));
    EXPECT_EQ(256u, signature.size());
    EXPECT_TRUE(key.verifies("POST\n/a/b?x=1\n" + timestamp + "\n{}\nT0K", signature));
    EXPECT_FALSE(key.verifies("POST\n/a/b?x=1\n" + timestamp + "\n{ }\nT0K", signature));
  }
}

TEST_F(AuthenticatorTest, UnreadableKeysLeaveTheRequestUnsigned) {
  const std::string pem = TestRsaKey::instance().pkcs1Pem;
  std::string withCarriageReturn = pem;
  withCarriageReturn.insert(pem.find('\n'), "\r");
  const struct {
    const char* name;
    std::string key;
  } cases[] = {
      {"not a key", "no private key here"},
      // Read as a bare body and wrapped again: no key inside.
      {"marker line ending in CR LF", withCarriageReturn},
      {"other marker", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"truncated", pem.substr(0, pem.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const KTQAuthStrategy strategy("token", c.key);
    // The trial signature of the constructor already shows the failure.
    EXPECT_EQ(1u, log.containing("Crypto error: httpResourceFilterSigningKeyNotFound").size());
    Http::Request request = signedRequest();
    KTQAuthStrategy::sign("token", c.key, request);
    EXPECT_TRUE(request.headers().empty());
    std::vector<std::string> lines;
    for (const CapturedRecord& record : log.records()) {
      if (record.message.find("Crypto error") != std::string::npos ||
          record.message.find(kSignatureFailed) != std::string::npos) {
        lines.push_back(record.message.substr(record.message.find("] ") + 2));
      }
    }
    const std::vector<std::string> expected = {
        "Crypto error: httpResourceFilterSigningKeyNotFound", kSignatureFailed,
        "Crypto error: httpResourceFilterSigningKeyNotFound", kSignatureFailed};
    EXPECT_EQ(expected, lines);
  }
}

TEST_F(AuthenticatorTest, MissingPartsAreReportedOnceWhenTheStrategyIsMade) {
  const struct {
    const char* token;
    const char* key;
    const char* line;
  } cases[] = {
      {"token", "", "Empty signing key.  Skipping request signing for request to http://127.0.0.1"},
      {"", "key", "Empty KTQ token.  Skipping request signing for request to http://127.0.0.1"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const KTQAuthStrategy strategy(c.token, c.key);
    EXPECT_FALSE(strategy.hasCredentials());
    EXPECT_EQ(1u, log.containing(c.line).size()) << c.line;
  }
  std::string signature = "stale";
  LogCapture log;
  EXPECT_FALSE(KTQAuthStrategy::signRsaSha256("", "text", signature));
  EXPECT_TRUE(signature.empty());
  EXPECT_EQ(1u, log.containing("Crypto error: httpResourceFilterKeyNotFound").size());
}

TEST_F(AuthenticatorTest, SecretsNeverReachTheLog) {
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  const TestRsaKey& key = TestRsaKey::instance();
  const std::string token = "SECRET-ACCESS-TOKEN";
  LogCapture log;
  Authenticator::setStrategy(std::make_unique<KTQAuthStrategy>(token, key.bareBody));
  Http::Request request(URI("https://service.invalid/a?sig=abc"));
  Authenticator::authenticate(request);
  const std::string signature = header(request, "x-ktq-signature");
  ASSERT_FALSE(signature.empty());
  Authenticator::setStrategy(std::make_unique<OauthStrategy>(token));
  Authenticator::authenticate(request);
  Authenticator::setStrategy(std::make_unique<KTQAuthStrategy>(token, "broken key"));
  OauthStrategy("").apply(request);

  ASSERT_FALSE(log.records().empty());
  for (const CapturedRecord& record : log.records()) {
    EXPECT_EQ(std::string::npos, record.line.find(token)) << record.line;
    EXPECT_EQ(std::string::npos, record.line.find(key.bareBody.substr(100, 40))) << record.line;
    EXPECT_EQ(std::string::npos, record.line.find(signature.substr(0, 40))) << record.line;
    EXPECT_EQ(std::string::npos, record.line.find("broken key")) << record.line;
  }
}

TEST_F(AuthenticatorTest, StrategiesChangeWhileOtherThreadsSign) {
  // A strategy replaced while another thread applies it must stay alive
  // until that thread is done (the sanitizer would catch a late use).
  const TestRsaKey& key = TestRsaKey::instance();
  Authenticator::setStrategy(std::make_unique<KTQAuthStrategy>("t", key.pkcs1Pem));
  std::vector<std::future<void>> signers;
  for (int i = 0; i < 3; ++i) {
    signers.push_back(std::async(std::launch::async, [] {
      for (int n = 0; n < 8; ++n) {
        Http::Request request = signedRequest();
        Authenticator::authenticate(request);
        const size_t credentials = request.headers().size();
        EXPECT_TRUE(credentials == 0 || credentials == 1 || credentials == 3) << credentials;
      }
    }));
  }
  for (int round = 0; round < 4; ++round) {
    Authenticator::setStrategy(std::make_unique<OauthStrategy>("t"));
    Authenticator::setStrategy(nullptr);
    Authenticator::setStrategy(std::make_unique<KTQAuthStrategy>("t", key.pkcs1Pem));
  }
  for (auto& signer : signers) signer.get();
  Http::Request last = signedRequest();
  Authenticator::authenticate(last);
  EXPECT_EQ(1u, last.headers().count("x-ktq-signature"));
  EXPECT_EQ(13, published());
}

}  // namespace
}  // namespace test
}  // namespace plenkor
