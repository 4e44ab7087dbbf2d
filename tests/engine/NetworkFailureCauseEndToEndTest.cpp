// A library track whose locator service cannot be reached: the host's
// failure and the delivery-request metric both name the transport's cause
// (an untrusted TLS peer, a peer that speaks no TLS, a refused connection)
// instead of a bare "request failed".
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/TestService.h"

#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

// Keeps the description of every failure the host is told of.
class FailureCauseListener : public test::RecordingPlaybackListener {
 public:
  void trackInitFailed(int32_t sequenceId, const EngineError& error) override {
    keep(error);
    RecordingPlaybackListener::trackInitFailed(sequenceId, error);
  }
  void trackPlaybackFailed(int32_t sequenceId, const EngineError& error) override {
    keep(error);
    RecordingPlaybackListener::trackPlaybackFailed(sequenceId, error);
  }
  std::vector<EngineError> errors() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mErrors;
  }

 private:
  void keep(const EngineError& error) {
    std::lock_guard<std::mutex> lock(mMutex);
    mErrors.push_back(error);
  }
  mutable std::mutex mMutex;
  std::vector<EngineError> mErrors;
};

// The delivery-request failures, with the kind they name.
class DeliveryFailureRecorder : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override {
    if (event.getName() != "PlenkorDeliveryServiceRequestFailed") return;
    const MetricsEvent::Attributes attributes = event.getAttributes();
    const auto kind = attributes.find("flexStr2");
    std::lock_guard<std::mutex> lock(mMutex);
    mKinds.push_back(kind == attributes.end() ? "(none)" : kind->second);
  }
  std::vector<std::string> kinds() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mKinds;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<std::string> mKinds;
};

// The service's CA stays untrusted: one of the causes is that.
class NetworkFailureCauseEndToEndTest : public test::LoopbackEngineFixture {
 protected:
  NetworkFailureCauseEndToEndTest() : LoopbackEngineFixture({}) {}

  void SetUp() override {
    LoopbackEngineFixture::SetUp();
    if (HasFatalFailure()) return;
    mPlaybackListener = mListener;
    reportMetricsTo(mRecorder);
  }

  std::shared_ptr<FailureCauseListener> mListener = std::make_shared<FailureCauseListener>();
  std::shared_ptr<DeliveryFailureRecorder> mRecorder = std::make_shared<DeliveryFailureRecorder>();
};

TEST_F(NetworkFailureCauseEndToEndTest, AnUnreachableLocatorFailsTheTrackWithTheTransportsCause) {
  struct Case {
    const char* what;
    std::string endpoint;
    const char* kind;
  };
  const std::vector<Case> cases = {
      // The service's certificate is in no bundle the transport trusts here.
      {"untrusted certificate", mService->httpsUrl("/t/untrusted/vexl/"), "SSLError"},
      {"no TLS on the port",
       "https://127.0.0.1:" + std::to_string(mService->httpPort()) + "/t/plain/vexl/", "SSLError"},
      {"connection refused", "http://127.0.0.1:1/t/closed/vexl/", "ConnectFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    initPlayer([&c](PlayerConfig& config) {
      std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
          << R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
          << R"("network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}},)"
          << R"("endpoints": {")" << config.vexlConfig.marketplaceId << R"(": {"vexl": ")"
          << c.endpoint << R"(", "brivo": ")" << c.endpoint << R"("}}}})";
    });
    const TrackListResult result = mPlayer->play({"coid://TRACK"});
    ASSERT_EQ(result.entries.size(), 1u);
    // The host's wait has an end: a hang fails here.
    const auto deadline = std::chrono::steady_clock::now() + test::kPoolTimeout;
    while (mListener->errors().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<EngineError> errors = mListener->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, EngineError::kNetworkRequestFailed);
    EXPECT_NE(errors[0].description.find(std::string("Platform Network Error: ") + c.kind),
              std::string::npos)
        << errors[0].description;
    const std::vector<std::string> kinds = mRecorder->kinds();
    ASSERT_FALSE(kinds.empty());
    for (const std::string& kind : kinds) EXPECT_EQ(kind, c.kind);
    shutdownEverything();
    mListener = std::make_shared<FailureCauseListener>();
    mPlaybackListener = mListener;
    mRecorder = std::make_shared<DeliveryFailureRecorder>();
    Metrics::setReporter(mRecorder);
  }
}

}  // namespace
}  // namespace plenkor
