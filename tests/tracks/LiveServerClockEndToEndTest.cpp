// The demo host plays a live DASH stream whose origin's clock runs 30 s
// ahead of this machine's, with the server time named by each UTCTiming
// scheme in turn: a player that keeps its local clock would start 15
// segments behind, before the stream's first segment. Read from the named
// source, the clock puts the start on the live edge (or the next segment,
// where the edge moved on before the engine acted), and what is heard is
// ffmpeg's decode of the segments served from there to the end.
#include "http/HttpTestSupport.h"
#include "support/LiveOriginDecode.h"
#include "support/LoopbackNtpServer.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/PlayProgramFixture.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {
namespace {

constexpr int64_t kClockServerAheadMs = 30000;
constexpr int64_t kClockSegmentMs = 2000;
constexpr int64_t kClockDelayMs = 4000;
constexpr int kClockSegments = 4;
// The same decoder on the same packets: only float rounding differs.
constexpr float kClockCodecNoise = 1e-4f;

struct ClockOriginRequest {
  std::string path;
  std::string method;
  int status = 0;
  int64_t serverMs = 0;
};

class LiveServerClockEndToEndTest : public test::PlayProgramFixture {
 protected:
  // A stream of kClockSegments segments at the device's rate whose MPD lists
  // `timings` ("SCHEME VALUE|..."). Every segment has ended on the origin's
  // clock, so the run renders as fast as it decodes: the edge is segment 3.
  // `shape` ("&seconds=..&segment=..&delay=..&age_ms=..") instead of that.
  rapidjson::Document makeLive(const std::string& name, const std::string& timings,
                               const std::string& shape = "") {
    const std::string answer = service().fetch(
        "/_live/make?name=" + name + "&base=" + test::percentEncode(service().httpsUrl("")) +
        "&rate=48000" +
        (shape.empty() ? "&seconds=" + std::to_string(kClockSegments * kClockSegmentMs / 1000) +
                             "&segment=" + std::to_string(kClockSegmentMs / 1000) +
                             "&delay=" + std::to_string(kClockDelayMs / 1000) +
                             "&age_ms=" + std::to_string(kClockSegments * kClockSegmentMs + 500)
                       : shape) +
        "&offset_ms=" + std::to_string(kClockServerAheadMs) +
        "&timings=" + test::percentEncode(timings));
    rapidjson::Document json;
    json.Parse(answer.c_str());
    EXPECT_TRUE(json.IsObject() && json.HasMember("folder")) << answer;
    return json;
  }

  std::vector<ClockOriginRequest> originRequests(const std::string& name) const {
    rapidjson::Document list;
    list.Parse(service().fetch("/_live/requests?name=" + name).c_str());
    std::vector<ClockOriginRequest> requests;
    if (!list.IsArray()) return requests;
    for (const auto& each : list.GetArray()) {
      requests.push_back({each["path"].GetString(), each["method"].GetString(),
                          each["status"].GetInt(), each["server_ms"].GetInt64()});
    }
    return requests;
  }

  // The segment numbers served with 200, in the order asked for.
  static std::vector<int> servedSegments(const std::string& name,
                                         const std::vector<ClockOriginRequest>& requests) {
    const std::string prefix = "/live/" + name + "-chunk-0-";
    std::vector<int> numbers;
    for (const ClockOriginRequest& each : requests) {
      if (each.path.rfind(prefix, 0) != 0 || each.status != 200) continue;
      const std::string digits = each.path.substr(prefix.size());
      if (!digits.empty() && std::isdigit(static_cast<unsigned char>(digits[0])))
        numbers.push_back(std::stoi(digits));
    }
    return numbers;
  }

  // What `wav` holds is ffmpeg's decode of the segments `served`, in order.
  void expectHeardAsServed(const std::string& wav, const rapidjson::Document& made,
                           const std::string& name, const std::vector<int>& served) const {
    const std::vector<float> heard = test::withoutLeadingSilentFrames(test::stereoFloatDecode(wav));
    std::vector<std::string> numbers;
    for (int number : served) numbers.push_back(std::to_string(number));
    const std::vector<float> expected = test::withoutLeadingSilentFrames(test::liveSegmentsDecode(
        made["folder"].GetString(), name, numbers, mMedia.path(name + "-played.mp4")));
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(heard.size() / 2, expected.size() / 2) << "stereo samples heard and decoded";
    const test::SampleDifference difference = test::largestDifference(heard, expected);
    EXPECT_LT(difference.largest, kClockCodecNoise) << "at stereo sample " << difference.at / 2;
  }

  test::MediaFolder mMedia{"plenkor-live-server-clock-e2e"};
};

TEST_F(LiveServerClockEndToEndTest, EachTimeSourceStartsAtTheLiveEdgeOfTheServersClock) {
  const test::LoopbackNtpServer ntp(kClockServerAheadMs);
  const auto url = [](const std::string& path) { return service().httpsUrl(path); };
  const struct {
    const char* name;  // the stream's name, letters and digits only
    std::string timings;
    // The path of the source that must have answered, and with which method;
    // empty where the MPD itself carries the time.
    std::string askedPath;
    const char* askedMethod;
  } cases[] = {
      {"clockdirect", "urn:mpeg:dash:utc:direct:2014 @NOW@", "", ""},
      // A GET of this URL answers "not a date" with this machine's Date.
      {"clockhead", "urn:mpeg:dash:utc:http-head:2014 " + url("/live/clockhead.head"),
       "/live/clockhead.head", "HEAD"},
      {"clockiso", "urn:mpeg:dash:utc:http-iso:2014 " + url("/live/clockiso.time"),
       "/live/clockiso.time", "GET"},
      {"clockxsdate", "urn:mpeg:dash:utc:http-xsdate:2014 " + url("/live/clockxsdate.time"),
       "/live/clockxsdate.time", "GET"},
      {"clockhttpntp", "urn:mpeg:dash:utc:http-ntp:2014 " + url("/live/clockhttpntp.ntp"),
       "/live/clockhttpntp.ntp", "GET"},
      {"clockntp", "urn:mpeg:dash:utc:ntp:2014 " + ntp.address(), "", ""},
      // The first source answers 404: the second one is asked.
      {"clocksecond",
       "urn:mpeg:dash:utc:http-iso:2014 " + url("/live/clocksecond.none") +
           "|urn:mpeg:dash:utc:http-head:2014 " + url("/live/clocksecond.head"),
       "/live/clocksecond.head", "HEAD"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string name = each.name;
    const rapidjson::Document made = makeLive(name, each.timings);
    ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));
    const int64_t availabilityMs = made["availability_ms"].GetInt64();

    const std::string wav = mMedia.path(name + ".wav");
    const test::ProgramResult run = play(
        "liveurl://127.0.0.1:" + std::to_string(service().httpsPort()) + "/live/" + name + ".mpd",
        wav);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("the local clock is used"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Failed to synchronize time"), std::string::npos) << run.output;

    const std::vector<ClockOriginRequest> requests = originRequests(name);
    // A Date header names the second it was written in: the clock read from
    // it is behind the origin's by as much as that second had run.
    int64_t headLagMs = 0;
    if (!each.askedPath.empty()) {
      int answered = 0;
      for (const ClockOriginRequest& request : requests) {
        if (request.path != each.askedPath) continue;
        EXPECT_EQ(request.method, each.askedMethod);
        if (request.status != 200) continue;
        ++answered;
        if (request.method == "HEAD") headLagMs = request.serverMs % 1000;
      }
      EXPECT_GE(answered, 1) << "the time source was never asked";
    }
    // The live edge on the origin's clock when the manifest left it.
    int64_t manifestMs = -1;
    for (const ClockOriginRequest& request : requests) {
      if (request.path == "/live/" + name + ".mpd") {
        manifestMs = request.serverMs;
        break;
      }
    }
    ASSERT_GE(manifestMs, 0) << "the manifest was never asked for";
    // A start slow enough to find the stream ended plays its last segment.
    const auto edgeAt = [&](int64_t serverMs) {
      return std::min(
          kClockSegments,
          static_cast<int>((serverMs - availabilityMs - kClockDelayMs) / kClockSegmentMs) + 1);
    };
    const int edge = edgeAt(manifestMs);
    const std::vector<int> served = servedSegments(name, requests);
    ASSERT_FALSE(served.empty()) << run.output;
    EXPECT_TRUE(served.front() >= edgeAt(manifestMs - headLagMs) &&
                served.front() <= std::min(edge + 1, kClockSegments))
        << served.front() << " for edge " << edge << " and a clock " << headLagMs << " ms behind";
    std::vector<int> toTheEnd;
    for (int number = served.front(); number <= kClockSegments; ++number)
      toTheEnd.push_back(number);
    EXPECT_EQ(served, toTheEnd);

    expectHeardAsServed(wav, made, name, served);
  }
}

// A stream still being made, its origin's clock 30 s ahead and read from a
// Date header after a first source that fails, played on the real-time
// device as a listener hears it. The header names whole seconds: read as the
// start of its second, the clock is never ahead of the origin's, and every
// segment is asked for only once it exists (the origin answers no segment
// with 404). What is heard is ffmpeg's decode of the segments served, each
// once, in order, to the end.
TEST_F(LiveServerClockEndToEndTest, AHeadTimeAsksForNoSegmentBeforeItExists) {
  const std::string name = "clockheadlive";
  const auto url = [](const std::string& path) { return service().httpsUrl(path); };
  const int segments = 4;
  const rapidjson::Document made =
      makeLive(name,
               "urn:mpeg:dash:utc:http-iso:2014 " + url("/live/clockheadlive.none") +
                   "|urn:mpeg:dash:utc:http-head:2014 " + url("/live/clockheadlive.head"),
               "&seconds=" + std::to_string(segments) + "&segment=1&delay=2&age_ms=2500");
  ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));

  const std::string wav = mMedia.path(name + ".wav");
  const test::ProgramResult run = play(
      "liveurl://127.0.0.1:" + std::to_string(service().httpsPort()) + "/live/" + name + ".mpd",
      wav, "60", "wav:");
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("finishedPlayback("), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Failed("), std::string::npos) << run.output;

  const std::vector<ClockOriginRequest> requests = originRequests(name);
  int heads = 0;
  for (const ClockOriginRequest& request : requests) {
    if (request.path == "/live/" + name + ".head" && request.status == 200) ++heads;
    if (request.path.find("-chunk-") == std::string::npos) continue;
    EXPECT_NE(request.status, 404)
        << request.path << " asked for before it existed, at " << request.serverMs;
  }
  EXPECT_GE(heads, 1) << "the Date header was never asked for";
  const std::vector<int> served = servedSegments(name, requests);
  ASSERT_FALSE(served.empty()) << run.output;
  std::vector<int> toTheEnd;
  for (int number = served.front(); number <= segments; ++number) toTheEnd.push_back(number);
  EXPECT_EQ(served, toTheEnd);
  // Reported, not judged: a wall-clock stall count says as much about the
  // machine as about the engine.
  size_t stalls = 0;
  for (size_t at = run.output.find("playbackStalled(true"); at != std::string::npos;
       at = run.output.find("playbackStalled(true", at + 1)) {
    ++stalls;
  }
  RecordProperty("Stalls", std::to_string(stalls));

  expectHeardAsServed(wav, made, name, served);
}

}  // namespace
}  // namespace plenkor
