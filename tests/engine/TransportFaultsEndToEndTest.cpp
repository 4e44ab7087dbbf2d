// A DASH track whose segments meet a misbehaving transport, played through
// the public Player API from the loopback service and judged by what was
// heard against ffmpeg's decode: a segment that parses but does not decode,
// one whose body breaks off on every request or never reaches its announced
// length, is a bad segment and is passed over; a segment refused for ever
// fails the track once, after every sample received before it was heard; an
// untrusted peer fails the track at once, after one request. Bounds are
// counted in requests, never measured on the wall clock.
#include "engine/DashSwitchSupport.h"
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/TestService.h"

#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace plenkor {
// Named: unity batches put this file beside others with the same helpers.
namespace transport_faults {
namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 20;
using test::kDashSwitchAacFrame;
using test::kDashSwitchCodecNoise;

// The skipped-segment metrics, by fragment index.
class SkipRecorder : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override {
    if (event.getName() != "PlenkorFragmentSkipped") return;
    const MetricsEvent::Attributes attributes = event.getAttributes();
    std::lock_guard<std::mutex> lock(mMutex);
    mSkipped.push_back(attributes.count("flexNum1") ? attributes.at("flexNum1") : "(none)");
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSkipped.size();
  }

 private:
  mutable std::mutex mMutex;
  std::vector<std::string> mSkipped;
};

// What a segment meets.
enum class Fault {
  kUndecodable,      // a right container around random audio
  kTwoUndecodable,   // that, twice in a row
  kCutEveryRequest,  // the body breaks off after 1000 bytes, every time
  kLyingLength,      // the body is whole, the Content-Length 5000 bytes longer
  kServerErrorForEver,
  kForbiddenForEver,
};

class TransportFaultsEndToEndTest : public test::ToneDashFixture {
 protected:
  TransportFaultsEndToEndTest()
      : ToneDashFixture({ServiceLife::kTest, "plenkor-transport-faults", /*trustService=*/false}) {}

  void makeTrack(const std::string& name) { makeToneTrack(name, kSeconds); }

  // The segment keeps its boxes; its media data becomes random bytes.
  void randomiseAudio(const std::string& name, int number) {
    const std::string path = mFolder + "/" + segmentName(name, number);
    std::string bytes = test::readFileBytes(path);
    const size_t mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos) << path;
    std::mt19937 random(static_cast<uint32_t>(number));
    for (size_t i = mdat + 4; i < bytes.size(); ++i) bytes[i] = static_cast<char>(random() & 0xff);
    ASSERT_TRUE(test::writeFileBytes(path, bytes));
  }

  void stepSegment(const std::string& name, int number, const std::string& steps) {
    const std::string served = segmentName(name, number);
    const std::string answer = mService->fetch(
        "/_files/register?name=" + served + "&path=" + test::percentEncode(mFolder + "/" + served) +
        "&steps=" + test::percentEncode(steps));
    ASSERT_NE(answer.find("registered"), std::string::npos) << answer;
  }

  size_t requestsFor(const std::string& name, int number) const {
    const std::string answer =
        mService->fetch("/_files/requests?name=" + segmentName(name, number));
    rapidjson::Document json;
    json.Parse(answer.c_str());
    return json.IsArray() ? json.Size() : 0;
  }

  // Plays the track on a WAV device until it finishes or fails; false when
  // it did neither. Short silences and retry intervals keep the test quick;
  // what it checks is counted, not timed.
  bool play(const std::string& name) {
    useWavDevice(mMedia->path(name + ".wav"));
    mListener = std::make_shared<test::RecordingPlaybackListener>();
    mPlaybackListener = mListener;
    initPlayer([](PlayerConfig& config) {
      std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
          << R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},)"
          << R"("endpoints": {"kolvast_global": "http://127.0.0.1:1/",)"
          << R"("MKT-AU": {"kolvast": "http://127.0.0.1:1/"}},)"
          << R"("network": {"timeoutSeconds": 3, "retryPolicy": {)"
          << R"("failure": {"retryIntervalMS": 100},)"
          << R"("streaming": {"retryIntervalMS": 100}}}}})";
    });
    std::promise<void> ended;
    std::future<void> endedFuture = ended.get_future();
    std::once_flag once;
    mListener->setOnCall([&](const std::string& method) {
      if (method == "finishedPlayback" || method == "trackPlaybackFailed" ||
          method == "trackInitFailed") {
        std::call_once(once, [&] { ended.set_value(); });
      }
    });
    const TrackListResult played = mPlayer->play(
        {"dashurl://127.0.0.1:" + std::to_string(mService->httpsPort()) + "/" + name + ".mpd"});
    EXPECT_EQ(played.error.code, EngineError::kNoError);
    // Only a guard against a hung engine.
    const bool finished =
        endedFuture.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    mListener->setOnCall({});
    if (!finished) {
      for (const auto& record : mLoggingListener->records()) std::cerr << record.message << "\n";
    }
    closeWavDevice();
    mHeard = test::withoutLeadingSilence(test::stereoFloatDecode(mWav));
    return finished;
  }

  float worstDifference(size_t heardFrom, size_t sourceFrom, size_t frames) const {
    return test::dashSwitchWorstDifference(mHeard, mSource, heardFrom, sourceFrom, frames);
  }

  bool finishedBeforeFailing() const { return test::finishedBeforeFailing(mListener->log.calls()); }

  std::vector<std::string> failuresTold() const {
    std::vector<std::string> told = mListener->log.starting("trackPlaybackFailed");
    for (const std::string& call : mListener->log.starting("trackInitFailed")) told.push_back(call);
    return told;
  }

  // Everything but segments [first, last] heard, exactly as ffmpeg decodes
  // it on both sides of the gap (the first codec frame after it lacks its
  // overlap).
  void expectHeardAllBut(int first, int last) {
    const size_t lead = test::leadingSilence(mSource) / 2;
    const size_t total = static_cast<size_t>(kSeconds) * kRate;
    const size_t skippedFrom = segmentStart(first);
    const size_t skipped = segmentStart(last + 1) - skippedFrom;
    EXPECT_EQ(mHeard.size() / 2 + lead, total - skipped);
    const size_t gap = skippedFrom - lead;
    EXPECT_LT(worstDifference(0, 0, gap), kDashSwitchCodecNoise) << "before the skipped segments";
    const size_t after = gap + 2 * kDashSwitchAacFrame;
    EXPECT_LT(worstDifference(after, after + skipped, total - skipped - after),
              kDashSwitchCodecNoise)
        << "after the skipped segments";
  }

  std::shared_ptr<SkipRecorder> mRecorder = std::make_shared<SkipRecorder>();
  std::shared_ptr<test::RecordingPlaybackListener> mListener;
  std::vector<float> mHeard;
};

TEST_F(TransportFaultsEndToEndTest, EachFaultOfASegmentEndsAsABadSegmentOrOneFailure) {
  trustService();
  // Skipped and played on, heard whole, or one failure after all before it
  // was heard.
  enum class Ends { kSkipped, kWhole, kFailedOnce };
  const struct {
    const char* name;
    Fault fault;
    Ends ends;
    // The most requests the faulty segment may take.
    size_t maxRequests;
  } rows[] = {
      {"undecodable", Fault::kUndecodable, Ends::kSkipped, 1},
      {"undecodabletwo", Fault::kTwoUndecodable, Ends::kSkipped, 1},
      {"cutalways", Fault::kCutEveryRequest, Ends::kSkipped, 2},
      // Every box and sample of the segment came: nothing to pass over, and
      // nothing to ask for again.
      {"lyinglength", Fault::kLyingLength, Ends::kWhole, 1},
      {"error500", Fault::kServerErrorForEver, Ends::kFailedOnce, 4},
      {"refused403", Fault::kForbiddenForEver, Ends::kFailedOnce, 8},
  };
  constexpr int kFaulty = 5;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A reporter of the row's own, in place of the one before.
    Metrics::shutdown();
    mRecorder = std::make_shared<SkipRecorder>();
    reportMetricsTo(mRecorder);
    makeTrack(row.name);
    if (HasFatalFailure()) return;
    int last = kFaulty;
    switch (row.fault) {
      case Fault::kUndecodable:
        randomiseAudio(row.name, kFaulty);
        break;
      case Fault::kTwoUndecodable:
        randomiseAudio(row.name, kFaulty);
        randomiseAudio(row.name, kFaulty + 1);
        last = kFaulty + 1;
        break;
      case Fault::kCutEveryRequest:
        stepSegment(row.name, kFaulty, "cut:1000");
        break;
      case Fault::kLyingLength:
        stepSegment(row.name, kFaulty, "long:5000");
        break;
      case Fault::kServerErrorForEver:
        stepSegment(row.name, kFaulty, "500");
        break;
      case Fault::kForbiddenForEver:
        stepSegment(row.name, kFaulty, "403");
        break;
    }
    if (HasFatalFailure()) return;
    // Every other segment is served through the files module as well, so
    // its requests are counted.
    if (row.fault == Fault::kUndecodable || row.fault == Fault::kTwoUndecodable) {
      stepSegment(row.name, kFaulty, "pass");
    }
    ASSERT_TRUE(play(row.name)) << "the track neither finished nor failed";
    EXPECT_LE(requestsFor(row.name, kFaulty), row.maxRequests);
    if (row.ends == Ends::kSkipped) {
      EXPECT_TRUE(failuresTold().empty());
      EXPECT_EQ(mListener->log.starting("finishedPlayback").size(), 1u);
      EXPECT_EQ(mRecorder->count(), static_cast<size_t>(last - kFaulty + 1));
      expectHeardAllBut(kFaulty, last);
    } else if (row.ends == Ends::kWhole) {
      EXPECT_TRUE(failuresTold().empty());
      EXPECT_EQ(mListener->log.starting("finishedPlayback").size(), 1u);
      EXPECT_EQ(mRecorder->count(), 0u);
      const size_t lead = test::leadingSilence(mSource) / 2;
      const size_t total = static_cast<size_t>(kSeconds) * kRate;
      EXPECT_EQ(mHeard.size() / 2 + lead, total);
      EXPECT_LT(worstDifference(0, 0, total - lead), kDashSwitchCodecNoise);
    } else {
      EXPECT_EQ(failuresTold().size(), 1u);
      EXPECT_FALSE(finishedBeforeFailing()) << "told finished before it was told failed";
      const size_t lead = test::leadingSilence(mSource) / 2;
      EXPECT_EQ(mHeard.size() / 2 + lead, segmentStart(kFaulty));
      EXPECT_LT(worstDifference(0, 0, mHeard.size() / 2), kDashSwitchCodecNoise);
    }
  }
}

// The service's certificate is in no bundle the transport trusts: the track
// fails once, naming the cause, after one attempt and no retries.
TEST_F(TransportFaultsEndToEndTest, AnUntrustedPeerFailsTheTrackAfterOneAttempt) {
  makeTrack("untrusted");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(play("untrusted")) << "the track neither finished nor failed";
  const std::vector<std::string> failed = failuresTold();
  ASSERT_EQ(failed.size(), 1u);
  // One attempt: one attempt's record names the refusal; the request's
  // outcome names it again as its last attempt's cause.
  EXPECT_EQ(mLoggingListener->containing("failed: TLS handshake or certificate refused").size(),
            1u);
  EXPECT_EQ(
      mLoggingListener->containing("last attempt: TLS handshake or certificate refused").size(),
      1u);
  // The failure the host hears carries the cause: not only that the
  // manifest could not be fetched, but that TLS refused it.
  const auto named =
      mLoggingListener->containing("Track Initialization Failed: track SequenceID: ");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_NE(named[0].message.find("Platform Network Error: SSLError"), std::string::npos)
      << named[0].message;
  EXPECT_TRUE(mHeard.empty());
}

}  // namespace
}  // namespace transport_faults
}  // namespace plenkor
