// Live DASH manifests as others write them, played through the public
// Player API from the loopback service's live origin: relative URLs (a
// redirected manifest, BaseURLs at inner levels, templates inside the
// representations) and ffmpeg's own SegmentTimeline with $Time$ segment
// names. Playback starts the presentation delay behind the live edge, each
// segment is asked for once, in order, after its end has passed on the
// origin, and the audio is ffmpeg's decode of exactly those segments.
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/LiveOriginDecode.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/TestService.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// The same decoder on the same packets: only float rounding differs.
constexpr float kCodecNoise = 1e-4f;
constexpr int64_t kDelayMs = 4000;

class LiveDashFormsEndToEndTest : public test::LoopbackEngineFixture {
 protected:
  LiveDashFormsEndToEndTest()
      : LoopbackEngineFixture({ServiceLife::kTest, "plenkor-live-forms-e2e",
                               /*trustService=*/true, /*wavDevice=*/true}) {}

  struct OriginRequest {
    std::string path;
    int status = 0;
    int64_t serverMs = 0;
  };

  rapidjson::Document makeLive(const std::string& name, const std::string& options) {
    const std::string answer =
        mService->fetch("/_live/make?name=" + name +
                        "&base=" + test::percentEncode(mService->httpsUrl("")) + options);
    rapidjson::Document json;
    json.Parse(answer.c_str());
    EXPECT_TRUE(json.IsObject() && json.HasMember("folder")) << answer;
    return json;
  }

  // Plays the track to its end; false when it did not end.
  bool playToEnd(const std::string& name) {
    // The settings every test starts from: no service of the engine's own to reach.
    initPlayer();
    std::promise<void> finished;
    std::shared_future<void> finishedFuture = finished.get_future().share();
    std::once_flag once;
    test::ScopedOnCall hook(*mPlaybackListener, [&](const std::string& method) {
      if (method == "finishedPlayback" || method == "trackPlaybackFailed" ||
          method == "trackInitFailed") {
        std::call_once(once, [&] { finished.set_value(); });
      }
    });
    const std::string uri =
        "liveurl://127.0.0.1:" + std::to_string(mService->httpsPort()) + "/live/" + name + ".mpd";
    const TrackListResult played = mPlayer->play({uri});
    EXPECT_EQ(played.error.code, EngineError::kNoError);
    // Only a guard against a hung engine.
    return finishedFuture.wait_for(test::kPoolTimeout) == std::future_status::ready;
  }

  // Every request that reached the origin for the stream, in order.
  std::vector<OriginRequest> requests(const std::string& name) {
    rapidjson::Document list;
    list.Parse(mService->fetch("/_live/requests?name=" + name).c_str());
    std::vector<OriginRequest> all;
    if (!list.IsArray()) return all;
    for (const auto& each : list.GetArray()) {
      if (!each.IsObject() || !each.HasMember("path") || !each["path"].IsString() ||
          !each.HasMember("status") || !each["status"].IsInt() || !each.HasMember("server_ms") ||
          !each["server_ms"].IsInt64()) {
        ADD_FAILURE() << "a request the origin recorded in an unknown form";
        continue;
      }
      all.push_back(
          {each["path"].GetString(), each["status"].GetInt(), each["server_ms"].GetInt64()});
    }
    return all;
  }

  // The segments of representation 0 the origin was asked for, by the name's
  // last part (a number or a time), in order; every one answered 200.
  std::vector<int64_t> servedSegments(const std::string& name) {
    const std::string prefix = "/live/" + name + "-chunk-0-";
    std::vector<int64_t> served;
    for (const OriginRequest& request : requests(name)) {
      if (request.path.rfind(prefix, 0) != 0) continue;
      EXPECT_EQ(request.status, 200) << request.path;
      served.push_back(std::stoll(request.path.substr(prefix.size())));
    }
    return served;
  }

  // What was rendered, once the engine and its device are gone.
  std::vector<float> heard() {
    closeWavDevice();
    return test::withoutLeadingSilence(test::stereoFloatDecode(mWav));
  }

  // ffmpeg's decode of the initialisation segment followed by the segments named.
  std::vector<float> decodeOf(const std::string& folder, const std::string& name,
                              const std::vector<int64_t>& names) {
    std::vector<std::string> numbers;
    for (int64_t each : names) numbers.push_back(std::to_string(each));
    return test::withoutLeadingSilence(
        test::liveSegmentsDecode(folder, name, numbers, mMedia->path(name + "-played.mp4")));
  }

  // What was rendered is ffmpeg's decode of the served segments, sample for sample.
  void expectHeardExactly(const std::string& folder, const std::string& name,
                          const std::vector<int64_t>& served) {
    const std::vector<float> output = heard();
    const std::vector<float> expected = decodeOf(folder, name, served);
    ASSERT_FALSE(expected.empty());
    // Stereo at 48 kHz (the device's rate: nothing is resampled), give or
    // take the codec's frames.
    EXPECT_NEAR(static_cast<double>(output.size()), static_cast<double>(expected.size()),
                2.0 * 2048);
    const size_t common = std::min(output.size(), expected.size());
    float worst = 0.0f;
    size_t worstAt = 0;
    for (size_t i = 0; i < common; ++i) {
      const float difference = std::fabs(output[i] - expected[i]);
      if (difference > worst) {
        worst = difference;
        worstAt = i;
      }
    }
    EXPECT_LT(worst, kCodecNoise) << "at float " << worstAt << " of " << common;
  }
};

// The manifest's URL answers 302; where it lands, the MPD has no BaseURL of
// its own but "../" in the Period and again in the AdaptationSet, and each
// Representation has its own SegmentTemplate: the segments are found two
// levels above the manifest's final address. The stream became available
// 9 s ago with a 4 s delay: the edge is segment 3 of 4.
TEST_F(LiveDashFormsEndToEndTest, RelativeUrlsOfARedirectedManifestReachTheSegments) {
  const std::string name = "liverelative";
  const rapidjson::Document made =
      makeLive(name, "&seconds=8&segment=2&delay=4&age_ms=9000&rate=48000&relative=1");
  ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));
  const int64_t availabilityMs = made["availability_ms"].GetInt64();

  ASSERT_TRUE(playToEnd(name));
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  int redirects = 0;
  int landed = 0;
  int64_t firstManifestMs = -1;
  for (const OriginRequest& request : requests(name)) {
    if (request.path == "/live/" + name + ".mpd") {
      EXPECT_EQ(request.status, 302);
      ++redirects;
      if (firstManifestMs < 0) firstManifestMs = request.serverMs;
    }
    if (request.path == "/live/r/" + name + "/manifest.mpd") ++landed;
    if (request.path.find("-chunk-") != std::string::npos ||
        request.path.find("-init-") != std::string::npos) {
      EXPECT_EQ(request.path.rfind("/live/" + name + "-", 0), 0u) << request.path;
      EXPECT_EQ(request.status, 200) << request.path;
    }
  }
  EXPECT_GE(redirects, 1);
  EXPECT_EQ(landed, redirects);
  const std::vector<int64_t> served = servedSegments(name);
  ASSERT_FALSE(served.empty());
  const int64_t edge = (firstManifestMs - availabilityMs - kDelayMs) / 2000 + 1;
  EXPECT_TRUE(served.front() == edge || served.front() == edge + 1)
      << served.front() << " for edge " << edge;
  std::vector<int64_t> toTheEnd;
  for (int64_t number = served.front(); number <= 4; ++number) toTheEnd.push_back(number);
  EXPECT_EQ(served, toTheEnd);
  expectHeardExactly(made["folder"].GetString(), name, served);
}

// ffmpeg's own MPD (a SegmentTimeline of unequal segments, templates inside
// the Representation, no BaseURL, segments named by $Time$) made dynamic:
// playback starts at the segment the timeline puts at the live edge and asks
// for each later one by its start time once the timeline says it has ended.
TEST_F(LiveDashFormsEndToEndTest, FfmpegTimelineWithTimeNamesPlaysFromTheLiveEdge) {
  const std::string name = "livetimeline";
  const rapidjson::Document made =
      makeLive(name, "&seconds=12&segment=2&delay=4&age_ms=7000&rate=48000&timeline=1");
  ASSERT_TRUE(made.IsObject() && made.HasMember("times") && made["times"].IsArray());
  const int64_t availabilityMs = made["availability_ms"].GetInt64();
  const int64_t timescale = made["timescale"].GetInt64();
  std::vector<int64_t> times;
  for (const auto& each : made["times"].GetArray()) times.push_back(each.GetInt64());
  ASSERT_EQ(times.size(), 6u);
  // ffmpeg cuts AAC at its frames: the segments are not all 2 s long.
  EXPECT_NE(times[1], 2 * timescale);

  ASSERT_TRUE(playToEnd(name));
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  const std::vector<OriginRequest> all = requests(name);
  const auto manifest = std::find_if(all.begin(), all.end(), [&](const OriginRequest& request) {
    return request.path == "/live/" + name + ".mpd";
  });
  ASSERT_NE(manifest, all.end());
  // The segment whose span holds the server's time less the delay (or the
  // next, when the edge moved on before the engine acted).
  const int64_t edgeMs = manifest->serverMs - availabilityMs - kDelayMs;
  size_t edge = 0;
  while (edge + 1 < times.size() && times[edge + 1] * 1000 / timescale < edgeMs) ++edge;

  const std::vector<int64_t> served = servedSegments(name);
  ASSERT_FALSE(served.empty());
  const auto first = std::find(times.begin(), times.end(), served.front());
  ASSERT_NE(first, times.end()) << served.front() << " is no segment's time";
  const size_t start = static_cast<size_t>(first - times.begin());
  EXPECT_TRUE(start == edge || start == edge + 1) << start << " for edge " << edge;
  EXPECT_EQ(served, std::vector<int64_t>(first, times.end()));
  // None was asked for before its end in the timeline.
  std::map<int64_t, int64_t> ends;
  for (size_t i = 0; i + 1 < times.size(); ++i) ends[times[i]] = times[i + 1] * 1000 / timescale;
  for (const OriginRequest& request : all) {
    const std::string prefix = "/live/" + name + "-chunk-0-";
    if (request.path.rfind(prefix, 0) != 0) continue;
    const auto end = ends.find(std::stoll(request.path.substr(prefix.size())));
    if (end != ends.end()) {
      EXPECT_GE(request.serverMs, availabilityMs + end->second) << request.path;
    }
  }
  expectHeardExactly(made["folder"].GetString(), name, served);
}

}  // namespace
}  // namespace plenkor
