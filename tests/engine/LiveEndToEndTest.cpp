// A live DASH stream played through the public Player API from the loopback
// service's live origin: playback starts the presentation delay behind the
// live edge on the server's clock, each segment is asked for once, in order,
// only after its end has passed on the origin, and the audio is ffmpeg's
// decode of exactly those segments.
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/LiveOriginDecode.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/TestService.h"

#include "platform/audio/AudioDeviceBackend.h"

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace {

// The same decoder on the same packets: only float rounding differs.
constexpr float kLiveCodecNoise = 1e-4f;
constexpr int64_t kLiveSegmentMs = 2000;

class LiveEndToEndTest : public test::LoopbackEngineFixture {
 protected:
  LiveEndToEndTest()
      : LoopbackEngineFixture(
            {ServiceLife::kTest, "plenkor-live-e2e", /*trustService=*/true, /*wavDevice=*/true}) {}

  // Makes the stream; answers the origin's reply.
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
    std::weak_ptr<Player> weakPlayer = mPlayer;
    test::ScopedOnCall hook(*mPlaybackListener, [&, weakPlayer](const std::string& method) {
      if (method == "finishedPlayback" || method == "trackPlaybackFailed" ||
          method == "trackInitFailed") {
        std::call_once(once, [&] { finished.set_value(); });
      }
      std::shared_ptr<Player> player = weakPlayer.lock();
      if (method == "playbackProgressed" && player) {
        std::lock_guard<std::mutex> lock(mLiveInfoMutex);
        if (!mLiveStartSeen) mLiveStartSeen = player->getCurrentLiveStreamInfo();
      }
    });
    const std::string uri =
        "liveurl://127.0.0.1:" + std::to_string(mService->httpsPort()) + "/live/" + name + ".mpd";
    const TrackListResult played = mPlayer->play({uri});
    EXPECT_EQ(played.error.code, EngineError::kNoError);
    // Only a guard against a hung engine.
    return finishedFuture.wait_for(test::kPoolTimeout) == std::future_status::ready;
  }

  // A recorded request's path; empty (and a failure) for an entry without one.
  static std::string pathOf(const rapidjson::Value& each) {
    if (each.IsObject() && each.HasMember("path") && each["path"].IsString()) {
      return each["path"].GetString();
    }
    ADD_FAILURE() << "a request the origin recorded without its path";
    return std::string();
  }

  // The segment numbers the origin served with 200, in order, and a check
  // that none was served before its end on the origin's clock.
  std::vector<int> servedSegments(const std::string& name, int64_t availabilityMs,
                                  double segmentMs = kLiveSegmentMs) {
    rapidjson::Document list;
    list.Parse(mService->fetch("/_live/requests?name=" + name).c_str());
    std::vector<int> numbers;
    if (!list.IsArray()) return numbers;
    const std::string prefix = "/live/" + name + "-chunk-0-";
    for (const auto& each : list.GetArray()) {
      const std::string path = pathOf(each);
      if (path.rfind(prefix, 0) != 0) continue;
      const std::string digits = path.substr(prefix.size());
      if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])) ||
          !each.HasMember("status") || !each["status"].IsInt() || !each.HasMember("server_ms") ||
          !each["server_ms"].IsInt64()) {
        ADD_FAILURE() << "a request the origin recorded in an unknown form: " << path;
        continue;
      }
      const int number = std::stoi(digits);
      EXPECT_EQ(each["status"].GetInt(), 200) << path;
      EXPECT_GE(each["server_ms"].GetInt64(),
                availabilityMs + static_cast<int64_t>(number * segmentMs))
          << path;
      numbers.push_back(number);
    }
    return numbers;
  }

  // The segments playback may start at: from the live edge `delayMs` behind
  // the origin's clock at `fromMs`, when the engine had what it needs to find
  // it, to the edge when it asked for its first segment, however long a
  // loaded machine took in between; and one segment on for the rounding of
  // the clock's synchronisation.
  std::pair<int, int> startWindow(const std::string& name, int64_t availabilityMs, int64_t fromMs,
                                  double delayMs, double segmentMs = kLiveSegmentMs) {
    const auto edgeAt = [&](int64_t serverMs) {
      return std::max(
          static_cast<int>(std::floor((serverMs - availabilityMs - delayMs) / segmentMs)) + 1, 1);
    };
    int64_t firstSegmentMs = fromMs;
    rapidjson::Document list;
    list.Parse(mService->fetch("/_live/requests?name=" + name).c_str());
    const std::string prefix = "/live/" + name + "-chunk-0-";
    if (list.IsArray()) {
      for (const auto& each : list.GetArray()) {
        if (pathOf(each).rfind(prefix, 0) == 0 && each.HasMember("server_ms") &&
            each["server_ms"].IsInt64()) {
          firstSegmentMs = each["server_ms"].GetInt64();
          break;
        }
      }
    }
    const int from = edgeAt(fromMs);
    return {from, std::max(edgeAt(firstSegmentMs), from + 1)};
  }

  // The first segment served lies in the start window.
  static void expectStartIn(const std::vector<int>& served, const std::pair<int, int>& window) {
    ASSERT_FALSE(served.empty());
    EXPECT_TRUE(served.front() >= window.first && served.front() <= window.second)
        << served.front() << " for an edge from " << window.first << " to " << window.second;
  }

  int manifestFetches(const std::string& name) {
    rapidjson::Document list;
    list.Parse(mService->fetch("/_live/requests?name=" + name).c_str());
    int count = 0;
    if (!list.IsArray()) return count;
    for (const auto& each : list.GetArray()) {
      if (pathOf(each) == "/live/" + name + ".mpd") ++count;
    }
    return count;
  }

  // What was rendered, once the engine and its device are gone.
  std::vector<float> heard() {
    closeWavDevice();
    return test::withoutLeadingSilence(test::stereoFloatDecode(mWav));
  }

  // ffmpeg's decode of the initialisation segment followed by the segments
  // (their numbers zero-padded to `width` digits in the file names).
  std::vector<float> decodeOf(const std::string& folder, const std::string& name,
                              const std::vector<int>& numbers, size_t width = 0) {
    std::vector<std::string> padded;
    for (int number : numbers) {
      std::string digits = std::to_string(number);
      if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
      padded.push_back(digits);
    }
    return test::withoutLeadingSilence(
        test::liveSegmentsDecode(folder, name, padded, mMedia->path(name + "-played.mp4")));
  }

  // What was rendered is ffmpeg's decode of the served segments.
  void expectHeardExactly(const std::string& folder, const std::string& name,
                          const std::vector<int>& served, size_t width = 0) {
    const std::vector<float> output = heard();
    const std::vector<float> expected = decodeOf(folder, name, served, width);
    ASSERT_FALSE(expected.empty());
    // 2 s segments of stereo at 48 kHz (the device's rate: nothing is
    // resampled), give or take the codec's frames.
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
    EXPECT_LT(worst, kLiveCodecNoise) << "at float " << worstAt << " of " << common;
  }

  // The host heard the track fail to start, once, as a manifest it cannot parse.
  void expectManifestRefused() {
    const std::vector<std::string> failed = mPlaybackListener->log.starting("trackInitFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("," + std::to_string(EngineError::kManifestParsingFailed) + ")"),
              std::string::npos)
        << failed[0];
  }

  struct OriginRequest {
    std::string target;  // path and query
    int64_t serverMs = 0;
  };

  // The requests that reached the origin at the path, in order.
  std::vector<OriginRequest> requestsTo(const std::string& name, const std::string& path) {
    rapidjson::Document list;
    list.Parse(mService->fetch("/_live/requests?name=" + name).c_str());
    std::vector<OriginRequest> requests;
    if (!list.IsArray()) return requests;
    for (const auto& each : list.GetArray()) {
      if (path == each["path"].GetString()) {
        requests.push_back({each["target"].GetString(), each["server_ms"].GetInt64()});
      }
    }
    return requests;
  }

  std::mutex mLiveInfoMutex;
  // The player's live start time while the track played.
  std::optional<int64_t> mLiveStartSeen;
};

// The stream became available 7 s ago with a 4 s presentation delay: the
// live edge is segment 2 of 6. Segments 2 and 3 exist at once, 4 to 6 appear
// every 2 s while they play. Segment 4 carries an event message that has the
// manifest fetched once more.
TEST_F(LiveEndToEndTest, PlaysFromTheLiveEdgeToTheEndAsSegmentsAppear) {
  const std::string name = "livee2e";
  const rapidjson::Document made =
      makeLive(name, "&seconds=12&segment=2&delay=4&age_ms=7000&rate=48000&emsg=4");
  ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));
  const int64_t availabilityMs = made["availability_ms"].GetInt64();

  ASSERT_TRUE(playToEnd(name));
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  const std::vector<int> served = servedSegments(name, availabilityMs);
  // The live edge 4 s behind the server's clock, segment 2 on a quick start;
  // the engine reads the clock once the manifest came. From there every
  // segment plays to the end of the stream.
  const std::vector<OriginRequest> manifests = requestsTo(name, "/live/" + name + ".mpd");
  ASSERT_FALSE(manifests.empty());
  expectStartIn(served, startWindow(name, availabilityMs, manifests.front().serverMs, 4000));
  if (HasFatalFailure()) return;
  std::vector<int> toTheEnd;
  for (int segment = served.front(); segment <= 6; ++segment) toTheEnd.push_back(segment);
  EXPECT_EQ(served, toTheEnd);
  EXPECT_EQ(manifestFetches(name), 2);
  {
    // A plain live URL has no stream start from the locator: 0.
    std::lock_guard<std::mutex> lock(mLiveInfoMutex);
    EXPECT_EQ(mLiveStartSeen, std::optional<int64_t>(0));
  }
  EXPECT_TRUE(mLoggingListener->containing("Failed to synchronize time").empty());

  expectHeardExactly(made["folder"].GetString(), name, served);
}

// The time server writes its clock two hours east of UTC, and its URL holds
// two query parameters (written "&amp;" in the MPD): the live edge is the
// same as with a UTC answer, and the time request carries both parameters.
// Every segment exists already: the edge (6 of 10) is 10 s behind the end of
// the stream, where a zone read as UTC would put it.
TEST_F(LiveEndToEndTest, TimeServerInAnotherZoneFindsTheSameLiveEdge) {
  const std::string name = "livezone";
  const std::string timePath = "/live/" + name + ".time";
  const std::string timeTarget = timePath + "?fmt=iso&sig=a1b2";
  const rapidjson::Document made =
      makeLive(name, "&seconds=20&segment=2&delay=10&age_ms=21000&rate=48000&zone=" +
                         test::percentEncode("+02:00") +
                         "&utc=" + test::percentEncode(mService->httpsUrl(timeTarget)));
  ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));

  const bool ended = playToEnd(name);
  if (!ended)
    std::cerr << "what reached the origin: " << mService->fetch("/_live/requests?name=" + name)
              << "\n";
  ASSERT_TRUE(ended);
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  EXPECT_TRUE(mLoggingListener->containing("Failed to synchronize time").empty());
  const std::vector<OriginRequest> timeRequests = requestsTo(name, timePath);
  ASSERT_FALSE(timeRequests.empty());
  for (const OriginRequest& request : timeRequests) EXPECT_EQ(request.target, timeTarget);
  // The live edge when the clock was read: the segment that holds the
  // server's time less the 10 s delay.
  const int64_t availabilityMs = made["availability_ms"].GetInt64();
  const std::vector<int> served = servedSegments(name, availabilityMs);
  expectStartIn(served, startWindow(name, availabilityMs, timeRequests.front().serverMs, 10000));
  if (HasFatalFailure()) return;
  std::vector<int> toTheEnd;
  for (int number = served.front(); number <= 10; ++number) toTheEnd.push_back(number);
  EXPECT_EQ(served, toTheEnd);
  expectHeardExactly(made["folder"].GetString(), name, served);
}

// The segment numbers in five digits, as ffmpeg's DASH muxer writes them by
// default: each segment is asked for under its own name. Every segment
// exists already; the edge is segment 2 of 4.
TEST_F(LiveEndToEndTest, NumbersWithAWidthAskForEachSegment) {
  const std::string name = "livewidth";
  const rapidjson::Document made =
      makeLive(name, "&seconds=8&segment=2&delay=6&age_ms=9000&rate=48000&number_format=" +
                         test::percentEncode("%05d"));
  ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));

  ASSERT_TRUE(playToEnd(name));
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  const std::vector<int> served = servedSegments(name, made["availability_ms"].GetInt64());
  ASSERT_FALSE(served.empty());
  EXPECT_GE(served.size(), 2u);
  EXPECT_EQ(served.back(), 4);
  for (int number : served) {
    const std::string path = "/live/" + name + "-chunk-0-0000" + std::to_string(number) + ".m4s";
    EXPECT_EQ(requestsTo(name, path).size(), 1u) << path;
  }
  expectHeardExactly(made["folder"].GetString(), name, served, 5);
}

// A template identifier the engine cannot fill would give every segment the
// same URL: the track fails at once, before any segment is asked for.
TEST_F(LiveEndToEndTest, TemplateWithAnUnknownIdentifierFailsTheTrack) {
  const std::string name = "livetimetemplate";
  const rapidjson::Document made =
      makeLive(name, "&seconds=4&media=" +
                         test::percentEncode(name + "-chunk-$RepresentationID$-$Time$.m4s"));
  ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));
  ASSERT_TRUE(playToEnd(name));
  expectManifestRefused();
  EXPECT_TRUE(mLoggingListener->waitForRecord("$Time$ is not supported"));
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  EXPECT_EQ(mLoggingListener->containing("$Time$ is not supported").size(), 1u);
  EXPECT_TRUE(servedSegments(name, 0).empty());
}

// A presentation delay of one segment: each next segment appears on the
// origin barely a segment before it is needed, after every load has already
// been answered. Loading looks again when it appears, and 34 s play without a
// gap, sample for sample as ffmpeg decodes the segments served. (The start
// segment depends on how long the player takes to start: 30 s at least.)
TEST_F(LiveEndToEndTest, ADelayOfOneSegmentPlaysContinuously) {
  const std::string name = "liveshortdelay";
  const rapidjson::Document made =
      makeLive(name, "&seconds=36&segment=2&delay=2&age_ms=3000&rate=48000");
  ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));
  const int64_t availabilityMs = made["availability_ms"].GetInt64();

  ASSERT_TRUE(playToEnd(name)) << "the track neither finished nor failed";
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  const std::vector<int> served = servedSegments(name, availabilityMs);
  ASSERT_GE(served.size(), 15u) << "at least 30 s of segments";
  for (size_t i = 1; i < served.size(); ++i) EXPECT_EQ(served[i], served[i - 1] + 1) << "at " << i;
  EXPECT_EQ(served.back(), 18);

  // Nothing lost, repeated or out of order. (The WAV device writes only the
  // frames it is given, so a stall leaves no silence here: the controller's
  // own test plays the stream on injected clocks to show none happens.)
  expectHeardExactly(made["folder"].GetString(), name, served);
}

TEST_F(LiveEndToEndTest, UnreachableTimeServerStillPlays) {
  const std::string name = "livenotime";
  const rapidjson::Document made =
      makeLive(name, "&seconds=6&segment=2&delay=4&age_ms=9000&utc=" +
                         test::percentEncode("http://127.0.0.1:1/time"));
  ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));
  const bool ended = playToEnd(name);
  if (!ended) {
    for (const auto& record : mLoggingListener->records()) std::cerr << record.message << "\n";
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  EXPECT_EQ(mLoggingListener->containing("Failed to synchronize time for track uri").size(), 1u);
  EXPECT_EQ(servedSegments(name, made["availability_ms"].GetInt64()), (std::vector<int>{3}));
  EXPECT_FALSE(heard().empty());
}

// Ten seconds past the end of a 4 s stream: it starts at its last segment.
TEST_F(LiveEndToEndTest, EndedStreamPlaysItsLastSegment) {
  const std::string name = "liveended";
  const rapidjson::Document made = makeLive(name, "&seconds=4&segment=2&delay=4&age_ms=14000");
  ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));
  ASSERT_TRUE(playToEnd(name));
  EXPECT_TRUE(mPlaybackListener->failures().empty());
  EXPECT_EQ(servedSegments(name, made["availability_ms"].GetInt64()), (std::vector<int>{2}));
  EXPECT_FALSE(heard().empty());
}

TEST_F(LiveEndToEndTest, ManifestWithoutAvailabilityStartFailsTheTrack) {
  const std::string name = "livenoast";
  const rapidjson::Document made = makeLive(name, "&seconds=4&no_ast=1");
  ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));
  ASSERT_TRUE(playToEnd(name));
  expectManifestRefused();
  EXPECT_TRUE(servedSegments(name, 0).empty());
}

// Segments that are not whole seconds, with a presentation delay of none,
// one or two of them: playback starts at the stated edge, every segment to
// the end of the presentation (its last one cut short) is asked for once,
// after it ended on the origin, and heard sample for sample (nothing lost,
// repeated or out of order; stalls are the controller test's, on injected
// clocks, as the WAV device writes no silence for one).
TEST_F(LiveEndToEndTest, SegmentsOfAFractionOfASecondPlayFromTheEdgeToTheEnd) {
  const struct {
    const char* name;
    double segmentMs;
    int delaySegments;
    int seconds;
  } cases[] = {
      {"livefrac192", 1920, 1, 20},
      {"livefrac128", 1280, 2, 16},
      {"livefrac128now", 1280, 0, 12},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string name = each.name;
    // Each case renders to a device and a file of its own.
    useWavDevice(mMedia->path(name + ".wav"));
    mPlaybackListener = std::make_shared<test::RecordingPlaybackListener>();
    const double delayMs = each.delaySegments * each.segmentMs;
    // Available for four segments: the edge is segment 4 less the delay.
    const int64_t ageMs = static_cast<int64_t>(4 * each.segmentMs);
    const rapidjson::Document made =
        makeLive(name, "&rate=48000&seconds=" + std::to_string(each.seconds) +
                           "&segment=" + std::to_string(each.segmentMs / 1000.0) + "&delay=" +
                           std::to_string(delayMs / 1000.0) + "&age_ms=" + std::to_string(ageMs));
    ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));
    const int64_t availabilityMs = made["availability_ms"].GetInt64();
    const int last = static_cast<int>(std::ceil(each.seconds * 1000.0 / each.segmentMs));

    const bool ended = playToEnd(name);
    if (!ended)
      std::cerr << "what reached the origin: " << mService->fetch("/_live/requests?name=" + name)
                << "\n";
    ASSERT_TRUE(ended);
    EXPECT_TRUE(mPlaybackListener->failures().empty());
    const std::vector<OriginRequest> manifests = requestsTo(name, "/live/" + name + ".mpd");
    ASSERT_FALSE(manifests.empty());
    const std::vector<int> served = servedSegments(name, availabilityMs, each.segmentMs);
    expectStartIn(served, startWindow(name, availabilityMs, manifests.front().serverMs, delayMs,
                                      each.segmentMs));
    if (HasFatalFailure()) return;
    std::vector<int> toTheEnd;
    for (int number = served.front(); number <= last; ++number) toTheEnd.push_back(number);
    EXPECT_EQ(served, toTheEnd);
    // Reported, not judged: a wall-clock stall count says as much about the
    // machine as about the engine.
    RecordProperty(name + "Stalls",
                   std::to_string(mPlaybackListener->log.starting("playbackStalled(1").size()));
    expectHeardExactly(made["folder"].GetString(), name, served);
  }
}

// A media template without $Number$ would give every segment one URL, the
// same segment heard over and over: refused at once, nothing asked for.
TEST_F(LiveEndToEndTest, TemplateWithoutANumberFailsTheTrack) {
  const std::string name = "livenonumber";
  const rapidjson::Document made = makeLive(
      name, "&seconds=4&media=" + test::percentEncode(name + "-chunk-$RepresentationID$.m4s"));
  ASSERT_TRUE(made.IsObject() && made.HasMember("folder"));
  ASSERT_TRUE(playToEnd(name));
  expectManifestRefused();
  EXPECT_TRUE(mLoggingListener->waitForRecord("has no $Number$"));
  ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
  EXPECT_EQ(mLoggingListener->containing("has no $Number$").size(), 1u);
  EXPECT_TRUE(servedSegments(name, 0).empty());
}

}  // namespace
}  // namespace plenkor
