// Proxies, TLS trust and time-outs of the built-in transport.
#include "http/HttpTestSupport.h"

#include "core/URI.h"
#include "metrics/Metrics.h"
#include "network/NoRetryPolicy.h"
#include "network/RequestFront.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plenkor {
namespace test {
namespace {

using Http::Client;

// Runs requests through the HTTP client against a loopback service and checks proxy choice, TLS
// trust, error kinds and time-outs. Each test sets environment variables for its own scope,
// fetches one or more URLs, waits for completion and then compares the recorded response with the
// service's journal, which shows whether a request came directly or through the proxy. The
// variables have to be set before the fetch. The journal counts rely on each fetch making a single
// request, hence the policy without retries.
std::shared_ptr<Recording> fetch(const std::string& url) {
  auto handler = std::make_shared<RecordingBodyHandler>();
  Http::get(Http::Request(URI(url)), handler, Http::kRequestIdHeader,
            std::make_unique<Http::NoRetryPolicy>());
  // A failed wait is reported with the URL, but the recording is returned all the same, since
  // ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(handler->recording->waitForCompletion()) << url;
  return handler->recording;
}

// Nothing of the machine's own proxy settings may leak into these tests.
class ConnectionTest : public LoopbackClientFixture {
 protected:
  // As members these are set up before SetUp runs and undone after TearDown. A test's own
  // ScopedEnvironment for the same variable nests inside them.
  ScopedEnvironment mHttpProxy{"http_proxy", nullptr};
  ScopedEnvironment mHttpsProxy{"https_proxy", nullptr};
  ScopedEnvironment mHttpsProxyUpper{"HTTPS_PROXY", nullptr};
  ScopedEnvironment mAllProxy{"all_proxy", nullptr};
  ScopedEnvironment mAllProxyUpper{"ALL_PROXY", nullptr};
  ScopedEnvironment mNoProxy{"no_proxy", nullptr};
  ScopedEnvironment mNoProxyUpper{"NO_PROXY", nullptr};
  // The two certificate variables are cleared as well, so that a test which expects an untrusted
  // peer does not pick up the machine's certificate settings.
  ScopedEnvironment mCaBundle{"CURL_CA_BUNDLE", nullptr};
  ScopedEnvironment mCertFile{"SSL_CERT_FILE", nullptr};

  // Counts the proxy's journal entries whose target contains the needle. It matches substrings, so
  // the needle has to be distinctive, such as a tag used by one test. A journal that is not an
  // array counts as 0.
  size_t proxiedTo(const std::string& needle) {
    size_t count = 0;
    rapidjson::Document entries = journal("_proxy");
    if (!entries.IsArray()) return 0;
    for (const auto& entry : entries.GetArray()) {
      if (std::string(entry["target"].GetString()).find(needle) != std::string::npos) ++count;
    }
    return count;
  }
};

TEST_F(ConnectionTest, HttpProxyCarriesPlainRequests) {
  ScopedEnvironment proxy("http_proxy", service().proxyUrl().c_str());
  auto seen = fetch(service().httpUrl("/bytes/100?tag=via-proxy"));
  EXPECT_EQ(200, seen->response->statusCode);
  EXPECT_EQ(1u, proxiedTo("tag=via-proxy"));
}

TEST_F(ConnectionTest, HttpsProxyTunnelsTlsRequests) {
  ScopedEnvironment ca("SSL_CERT_FILE", service().caFile().c_str());
  ScopedEnvironment proxy("https_proxy", service().proxyUrl().c_str());
  // A tunnel request names just host and port, so no tag from the URL can single it out. The test
  // compares the count before and after instead.
  const size_t before = proxiedTo("127.0.0.1:" + std::to_string(service().httpsPort()));
  auto seen = fetch(service().httpsUrl("/bytes/100"));
  EXPECT_EQ(200, seen->response->statusCode);
  EXPECT_EQ(before + 1, proxiedTo("127.0.0.1:" + std::to_string(service().httpsPort())));
}

TEST_F(ConnectionTest, NoProxyBypassesTheProxy) {
  ScopedEnvironment proxy("http_proxy", service().proxyUrl().c_str());
  ScopedEnvironment bypass("no_proxy", "127.0.0.1");
  auto seen = fetch(service().httpUrl("/bytes/100?tag=bypassed"));
  EXPECT_EQ(200, seen->response->statusCode);
  // Zero at the proxy alone would also fit a request that got lost; the single entry in the
  // service's own journal shows that it arrived directly.
  EXPECT_EQ(0u, proxiedTo("tag=bypassed"));
  EXPECT_EQ(1u, journalSize("bypassed"));
}

TEST_F(ConnectionTest, AnUnreachableProxyFailsTheRequest) {
  // The settings are read afresh for every attempt.
  ScopedEnvironment proxy("http_proxy", "http://127.0.0.1:1");
  auto seen = fetch(service().httpUrl("/bytes/100?tag=dead-proxy"));
  EXPECT_EQ(Error::kNetworkRequestFailed, seen->response->error.getCode());
  // The request must not fall back to a direct connection when the proxy is dead.
  EXPECT_EQ(0u, journalSize("dead-proxy"));
}

TEST_F(ConnectionTest, TlsPeersMustBeTrusted) {
  {
    auto untrusted = fetch(service().httpsUrl("/bytes/100"));
    EXPECT_EQ(Error::kNetworkRequestFailed, untrusted->response->error.getCode());
    // Status 0 means that no HTTP answer was received: the handshake failed before a request could
    // be answered.
    EXPECT_EQ(0, untrusted->response->statusCode);
  }
  // Set between two fetches of the same URL, so the certificate file is the one difference between
  // the refusal and the success.
  ScopedEnvironment ca("SSL_CERT_FILE", service().caFile().c_str());
  auto trusted = fetch(service().httpsUrl("/bytes/100"));
  EXPECT_FALSE(trusted->response->error.isError());
  EXPECT_EQ(200, trusted->response->statusCode);
}

TEST_F(ConnectionTest, OnlyHttpAndHttpsAreFetched) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto seen = fetch(url);
    EXPECT_EQ(Error::kNetworkRequestFailed, seen->response->error.getCode()) << url;
    EXPECT_EQ(0, seen->response->statusCode) << url;
  }
}

// A request that never got an answer says why: the callers report the kind
// to the host and the metrics, and the retry policies judge by it.
TEST_F(ConnectionTest, ATransportFailureCarriesItsKind) {
  struct Case {
    const char* what;
    std::string url;
    Error::NetworkError kind;
    const char* logged;  // what the failure's record names
  };
  const std::vector<Case> cases = {
      {"untrusted certificate", service().httpsUrl("/bytes/100"), Error::NetworkError::kSSLError,
       " failed: TLS handshake or certificate refused {error_code="},
      {"no TLS on the port",
       "https://127.0.0.1:" + std::to_string(service().httpPort()) + "/bytes/100",
       Error::NetworkError::kSSLError,
       " failed: TLS handshake or certificate refused {error_code="},
      {"connection refused", "http://127.0.0.1:1/bytes/100", Error::NetworkError::kConnectFailed,
       " failed: connection failed {error_code="},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the count of one below cannot include a record from the case
    // before.
    LogCapture log;
    auto seen = fetch(c.url);
    EXPECT_EQ(Error::kNetworkRequestFailed, seen->response->error.getCode()) << c.what;
    EXPECT_EQ(c.kind, seen->response->error.getNetworkError()) << c.what;
    EXPECT_EQ(1u, log.containing("HTTP request to " + c.url.substr(0, c.url.find("/bytes")) +
                                 "/bytes/100" + c.logged)
                      .size())
        << c.what;
    EXPECT_TRUE(log.containing("WinHttpRequest").empty()) << c.what;
  }
}

// Repeats the clean environment of ConnectionTest with a network time-out of one second, short
// enough to be reached in a test.
class TimeoutTest : public ConnectionTest {
 protected:
  std::string settingsJson() const override {
    return "{\"zarnel\":{\"network\":{\"timeoutSeconds\":1}}}";
  }
  void TearDown() override {
    ConnectionTest::TearDown();
    Metrics::shutdown();
  }
};

TEST_F(TimeoutTest, AStalledServerTimesOut) {
  auto counter = std::make_shared<TimeoutCounter>();
  Metrics::setReporter(counter);
  // The server sends 100 of 100000 bytes and then pauses for 30 seconds, far beyond the one-second
  // limit. Data that has already arrived does not save the request.
  auto seen = fetch(service().httpUrl("/bytes/100000?stall_after=100&stall_ms=30000"));
  EXPECT_EQ(Error::kNetworkRequestFailed, seen->response->error.getCode());
  EXPECT_EQ(Error::NetworkError::kTimeout, seen->response->error.getNetworkError());
  EXPECT_EQ(1, counter->timeouts.load());
}

TEST_F(TimeoutTest, ASlowSteadyDownloadDoesNotTimeOut) {
  // About three times the time-out in total, but never a second without data.
  auto seen = fetch(service().httpUrl("/bytes/6000?rate=2000"));
  EXPECT_FALSE(seen->response->error.isError());
  EXPECT_EQ(200, seen->response->statusCode);
  // 6000 bytes at 2000 a second take about three seconds. The complete body shows that the limit
  // applies to silence and not to the whole transfer.
  EXPECT_EQ(6000u, seen->body.size());
}

}  // namespace
}  // namespace test
}  // namespace plenkor
