#include "formats/CdnEventReporting.h"
#include "metrics/TrackComponentFetchResults.h"
#include "metrics/TrackComponentFetchResultsEvent.h"
#include "metrics/TrackLoadEvent.h"

#include "core/Broker.h"
#include "core/URI.h"
#include "metrics/MetricReporter.h"
#include "metrics/Metrics.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ScopedSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

namespace plenkor {
namespace {

constexpr std::chrono::seconds kLogWait{10};
constexpr char kCdnHosts[] = R"({"zarnel": {"cdnHosts": {"media.example.invalid": "CDNX"}}})";

TEST(TrackComponentFetchResultsTest, DefaultsAndNames) {
  TrackComponentFetchResults results;
  EXPECT_EQ(results.getCacheStatus(), TrackComponentFetchResults::kUnknown);
  EXPECT_EQ(results.getCacheStatusName(), "UNKNOWN");
  EXPECT_EQ(results.getCdnType(), "");
  std::ostringstream out;
  out << results;
  EXPECT_EQ(out.str(), "UNKNOWN");
}

TEST(TrackComponentFetchResultsTest, CdnTypeFromTheHost) {
  // A host outside the known networks is ordinary (any server may serve a
  // track): its line is at debug.
  LogLevelGuard level;
  Log::instance().setLogLevel(PlayerLogLevel::Debug);
  test::ScopedSettings settings(kCdnHosts);
  {
    TrackComponentFetchResults results;
    results.setCdnTypeFromUri(URI("https://edge7.media.example.invalid/a/b.mp4"));
    // The remainder keeps its own dots.
    EXPECT_EQ(results.getCdnType(), "CDNX-edge7");
  }
  {
    LogCapture log;
    TrackComponentFetchResults results;
    results.setCdnTypeFromUri(URI("https://edge7.other.invalid/x"));
    EXPECT_EQ(results.getCdnType(), "UNKNOWN");
    EXPECT_TRUE(
        log.waitFor("Unrecognized CDN (subdomain:edge7, domain: other.invalid) for uri: "
                    "https://edge7.other.invalid/x; Setting cdnType to UNKNOWN",
                    kLogWait));
  }
  {
    // User information and port are no part of the name: the password
    // reaches neither the record nor the type.
    LogCapture log;
    TrackComponentFetchResults results;
    results.setCdnTypeFromUri(URI("https://alice:S3cr3tPw9x@edge7.media.example.invalid:8443/a"));
    EXPECT_EQ(results.getCdnType(), "CDNX-edge7");
    results.setCdnTypeFromUri(URI("https://alice:S3cr3tPw9x@127.0.0.1:8443/tone.m4a"));
    EXPECT_EQ(results.getCdnType(), "UNKNOWN");
    ASSERT_TRUE(log.waitFor("Unrecognized CDN (subdomain:127, domain: 0.0.1) for uri: ", kLogWait));
    for (const auto& record : log.records()) {
      EXPECT_EQ(record.message.find("S3cr3tPw9x"), std::string::npos) << record.message;
    }
  }
  {
    LogCapture log;
    TrackComponentFetchResults results;
    results.setCdnTypeFromUri(URI("http://localhost/x"));
    EXPECT_EQ(results.getCdnType(), "UNKNOWN");
    EXPECT_TRUE(log.waitFor(
        "Unable to parse CDN for URI: http://localhost/x; Setting cdnType to UNKNOWN", kLogWait));
  }
}

TEST(TrackComponentFetchResultsTest, CdnTypeWithoutSettingsIsUnknown) {
  TrackComponentFetchResults results;
  results.setCdnTypeFromUri(URI("https://edge7.media.example.invalid/a"));
  EXPECT_EQ(results.getCdnType(), "UNKNOWN");
}

TEST(TrackComponentFetchResultsTest, CacheStatusFromXCache) {
  struct Case {
    const char* value;
    TrackComponentFetchResults::CacheStatus expected;
  };
  const Case cases[] = {
      {"Hit from drevalcast", TrackComponentFetchResults::kHit},
      {"TCP_MISS from a.b", TrackComponentFetchResults::kMiss},
      {"Miss from drevalcast", TrackComponentFetchResults::kMiss},
      {"TCP_HIT, TCP_MISS", TrackComponentFetchResults::kHit},
      {"hit from drevalcast", TrackComponentFetchResults::kNone},  // case matters in the value
      {"", TrackComponentFetchResults::kNone},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.value);
    Http::HeaderMap headers{{"x-cache", each.value}};  // names compare without case
    TrackComponentFetchResults results;
    results.setCacheStatusFromHeaders(headers);
    EXPECT_EQ(results.getCacheStatus(), each.expected);
  }
  TrackComponentFetchResults results;
  results.setCacheStatusFromHeaders(Http::HeaderMap{{"Content-Type", "audio/mp4"}});
  EXPECT_EQ(results.getCacheStatus(), TrackComponentFetchResults::kUnknown);
}

class FetchResultsPublishTest : public test::DispatcherFixture {
 protected:
  void SetUp() override {
    DispatcherFixture::SetUp();
    createPool(Dispatcher::kApplicationCallbackThread);
    Broker::initialize();
  }
  void TearDown() override {
    Broker::shutdown();
    DispatcherFixture::TearDown();
  }
};

TEST_F(FetchResultsPublishTest, PublishesTimeSequenceAndACopy) {
  std::promise<
      std::tuple<std::chrono::steady_clock::time_point, int32_t, TrackComponentFetchResults>>
      received;
  auto connection = Broker::subscribe(
      TrackComponentFetchResultsEvent::kName,
      [&received](const AnyArgs& args) {
        received.set_value(TrackComponentFetchResultsEvent::read(args));
      },
      Dispatcher::kApplicationCallbackThread);
  TrackComponentFetchResults results;
  results.setCacheStatusFromHeaders(Http::HeaderMap{{"X-Cache", "TCP_HIT"}});
  const auto before = std::chrono::steady_clock::now();
  results.publish(42);
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(test::kPoolTimeout), std::future_status::ready);
  const auto [time, sequenceId, copy] = future.get();
  EXPECT_GE(time, before);
  EXPECT_EQ(sequenceId, 42);
  EXPECT_EQ(copy.getCacheStatus(), TrackComponentFetchResults::kHit);
}

class RecordingReporter : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(event);
  }
  std::vector<MetricsEvent> events() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
  }

 private:
  std::mutex mMutex;
  std::vector<MetricsEvent> mEvents;
};

class CdnReportingTest : public ::testing::Test {
 protected:
  void SetUp() override { Metrics::setReporter(mReporter); }
  void TearDown() override { Metrics::shutdown(); }

  static Http::Response response(Error::Code code, uint16_t status) {
    Http::Response result;
    result.error = Error(code);
    result.statusCode = status;
    result.durationMs = 120;
    result.bytesReceived = 4096;
    return result;
  }
  std::vector<std::string> names() {
    std::vector<std::string> all;
    for (const MetricsEvent& event : mReporter->events())
      all.push_back(event.getAttributes().at("flexEventName"));
    return all;
  }

  std::shared_ptr<RecordingReporter> mReporter = std::make_shared<RecordingReporter>();
  TrackURI mTrack{"zeln://catalog/track"};
};

TEST_F(CdnReportingTest, TheOutcomeChoosesTheEvent) {
  TrackComponentFetchResults hit;
  hit.setCacheStatusFromHeaders(Http::HeaderMap{{"X-Cache", "TCP_HIT"}});
  reportFragmentCdnEvent(mTrack, response(Error::kNoError, 206), hit);
  reportFragmentCdnEvent(mTrack, response(Error::kNoError, 404), hit);
  reportFragmentCdnEvent(mTrack, response(Error::kNetworkConnectionLost, 0), hit);
  reportFragmentCdnEvent(mTrack, response(Error::kNetworkRequestFailed, 0), hit);
  reportFragmentCdnEvent(mTrack, response(Error::kPartialContentResponseFailed, 206), hit);
  EXPECT_EQ(names(), (std::vector<std::string>{
                         "PlenkorVexlCDNTransfer", "PlenkorVexlCDNResponseStatus",
                         "PlenkorVexlCDNRequestFailed", "PlenkorVexlCDNRequestFailed"}));
  const MetricsEvent transfer = mReporter->events().front();
  EXPECT_EQ(transfer.getAttributes().at("flexStr2"), "HIT");
}

TEST_F(CdnReportingTest, ManifestTransfersCarryAnUnknownCacheStatus) {
  reportManifestCdnEvent(mTrack, response(Error::kNoError, 200));
  ASSERT_EQ(mReporter->events().size(), 1u);
  EXPECT_EQ(names(), std::vector<std::string>{"PlenkorVexlCDNTransfer"});
  EXPECT_EQ(mReporter->events()[0].getAttributes().at("flexStr2"), "UNKNOWN");
}

TEST(TrackLoadEventTest, NameAndAttributesFollowTheScheme) {
  const TrackLoadEvent live = TrackLoadEvent::createTimeSync(TrackURI("staticmcid://abc"), 250);
  EXPECT_EQ(live.getName(), "PlenkorBrivoTrackLoad");
  EXPECT_EQ(live.getAttributes().at("flexStr1"), "staticmcid");
  EXPECT_EQ(live.getAttributes().at("flexStr2"), "TimeSync");
  const std::string bareSource = live.getAttributes().at("flexStr3");
  EXPECT_EQ(bareSource.find(':'), std::string::npos);
  EXPECT_EQ(live.getAttributes().at("flexNum1"), "250");

  const TrackLoadEvent fragment =
      TrackLoadEvent::createFragment(TrackURI("zeln://abc"), 31, "MISS");
  EXPECT_EQ(fragment.getName(), "PlenkorVexlTrackLoad");
  EXPECT_EQ(fragment.getAttributes().at("flexStr2"), "Fragment");
  EXPECT_EQ(fragment.getAttributes().at("flexStr3"), bareSource + ":MISS");
  EXPECT_EQ(
      TrackLoadEvent::createManifest(TrackURI("zeln://abc"), 1).getAttributes().at("flexStr3"),
      bareSource + ":NONE");

  const struct {
    TrackLoadEvent event;
    const char* phase;
  } phases[] = {
      {TrackLoadEvent::createComplete(TrackURI("zeln://a"), 1), "Complete"},
      {TrackLoadEvent::createInitSeg(TrackURI("zeln://a"), 1, "HIT"), "InitSeg"},
      {TrackLoadEvent::createService(TrackURI("zeln://a"), 1), "Service"},
      {TrackLoadEvent::createManifest(TrackURI("livemcid://a"), 1), "Manifest"},
  };
  for (const auto& each : phases) EXPECT_EQ(each.event.getAttributes().at("flexStr2"), each.phase);
}

}  // namespace
}  // namespace plenkor
