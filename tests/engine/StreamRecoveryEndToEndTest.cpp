// A DASH track whose segments misbehave, played through the public Player
// API from the loopback service: a segment that cannot be built is passed
// over and the rest plays, sample for sample as ffmpeg decodes it; a run of
// them, or one at the start, fails the track once; a segment refused for ever
// fails the track once, after every sample received before it was heard.
#include "engine/DashSwitchSupport.h"
#include "engine/EngineTestSupport.h"
#include "http/HttpTestSupport.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"
#include "support/TestService.h"

#include "metrics/Metrics.h"
#include "metrics/MetricsEvent.h"
#include "platform/audio/AudioDeviceBackend.h"

#include <plenkor/AudioAttributes.h>

#include <rapidjson/document.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

constexpr int kRate = 48000;
constexpr int kSeconds = 20;
using test::kDashSwitchAacFrame;
using test::kDashSwitchCodecNoise;

// The skipped-segment metrics (the audio skipped), and what each stall of
// the device was put down to ("NETWORK" or "CPU"), in their order.
class SkipRecorder : public Metrics::MetricReporter {
 public:
  void report(const MetricsEvent& event) override {
    const bool skip = event.getName() == "PlenkorFragmentSkipped";
    if (!skip && event.getName() != "PlenkorDriverStall") return;
    const MetricsEvent::Attributes attributes = event.getAttributes();
    const char* key = skip ? "flexNum2" : "flexStr2";
    const std::string value = attributes.count(key) ? attributes.at(key) : "(none)";
    std::lock_guard<std::mutex> lock(mMutex);
    (skip ? mSkipped : mStallCauses).push_back(value);
  }
  std::vector<std::string> skipped() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSkipped;
  }
  std::vector<std::string> stallCauses() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStallCauses;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<std::string> mSkipped;
  std::vector<std::string> mStallCauses;
};

// Every bit rate the host is told in the audio attributes.
class BitrateListener : public test::RecordingPlaybackListener {
 public:
  void audioAttributesChanged(const AudioAttributes& attributes) override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mBitrates.push_back(attributes.bitrate);
    }
    RecordingPlaybackListener::audioAttributesChanged(attributes);
  }
  std::vector<int32_t> bitrates() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBitrates;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<int32_t> mBitrates;
};

class StreamRecoveryEndToEndTest : public test::ToneDashFixture {
 protected:
  StreamRecoveryEndToEndTest()
      : ToneDashFixture({ServiceLife::kTest, "plenkor-stream-recovery", /*trustService=*/true}) {}

  void SetUp() override {
    ToneDashFixture::SetUp();
    reportMetricsTo(mRecorder);
  }

  void makeTrack(const std::string& name, int seconds = kSeconds) { makeToneTrack(name, seconds); }

  // The segment's bytes replaced by bytes of the same length that are no
  // fragment at all.
  void spoilSegment(const std::string& name, int number) {
    const std::string path = mFolder + "/" + segmentName(name, number);
    const std::string bytes = test::readFileBytes(path);
    ASSERT_FALSE(bytes.empty()) << path;
    ASSERT_TRUE(test::writeFileBytes(path, std::string(bytes.size(), '\x5a')));
  }

  // The segment answers the status to every request.
  void refuseSegment(const std::string& name, int number, int status) {
    const std::string served = segmentName(name, number);
    const std::string answer = mService->fetch(
        "/_files/register?name=" + served + "&path=" + test::percentEncode(mFolder + "/" + served) +
        "&steps=" + std::to_string(status));
    ASSERT_NE(answer.find("registered"), std::string::npos) << answer;
  }

  // Plays the track on a WAV device until it finishes or fails;
  // false when it did neither. What was heard is in mHeard afterwards.
  // `settings` adds members to the "zarnel" object; `whilePlaying` runs on
  // this thread once playback was asked for.
  bool play(const std::string& name, const std::string& settings = "",
            const std::function<void()>& whilePlaying = {}) {
    // A device in real time: stopped at a failure, a free-running one
    // could still hold frames it took but has not written.
    useWavDevice(mMedia->path(name + ".wav"));
    mBitrates = std::make_shared<BitrateListener>();
    mPlaybackListener = mBitrates;
    initPlayer([&settings](PlayerConfig& config) {
      std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc)
          << test::minimalSettings(settings);
    });
    std::promise<void> ended;
    std::future<void> endedFuture = ended.get_future();
    std::once_flag once;
    mPlaybackListener->setOnCall([&](const std::string& method) {
      if (method == "finishedPlayback" || method == "trackPlaybackFailed" ||
          method == "trackInitFailed") {
        std::call_once(once, [&] { ended.set_value(); });
      }
    });
    const TrackListResult played = mPlayer->play(
        {"dashurl://127.0.0.1:" + std::to_string(mService->httpsPort()) + "/" + name + ".mpd"});
    EXPECT_EQ(played.error.code, EngineError::kNoError);
    if (whilePlaying) whilePlaying();
    // Only a guard against a hung engine.
    const bool finished =
        endedFuture.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    mPlaybackListener->setOnCall({});
    if (!finished) {
      for (const auto& record : mLoggingListener->records()) std::cerr << record.message << "\n";
    }
    // Everything the engine was going to tell is told before it is gone.
    closeWavDevice();
    mHeard = test::withoutLeadingSilence(test::stereoFloatDecode(mWav));
    return finished;
  }

  // The largest difference between what was heard from `heardFrom` on and
  // the source from `sourceFrom` on, over `frames` frames.
  float worstDifference(size_t heardFrom, size_t sourceFrom, size_t frames) const {
    return test::dashSwitchWorstDifference(mHeard, mSource, heardFrom, sourceFrom, frames);
  }

  bool finishedBeforeFailing() const {
    return test::finishedBeforeFailing(mPlaybackListener->log.calls());
  }

  std::vector<std::string> failuresTold() const {
    std::vector<std::string> told = mPlaybackListener->log.starting("trackPlaybackFailed");
    for (const std::string& call : mPlaybackListener->log.starting("trackInitFailed"))
      told.push_back(call);
    return told;
  }

  std::shared_ptr<SkipRecorder> mRecorder = std::make_shared<SkipRecorder>();
  std::shared_ptr<BitrateListener> mBitrates;
  std::vector<float> mHeard;
};

// Segment 5 (8 s to 10 s) is garbage: everything else plays, as long as the
// source less that segment, exactly as ffmpeg decodes it on both sides of
// the gap (the first codec frame after it lacks its overlap); one warning,
// one metric, no failure.
TEST_F(StreamRecoveryEndToEndTest, OneGarbageSegmentIsSkippedAndTheRestPlays) {
  const std::string name = "skipone";
  makeTrack(name);
  if (HasFatalFailure()) return;
  spoilSegment(name, 5);
  ASSERT_TRUE(play(name)) << "the track neither finished nor failed";
  EXPECT_TRUE(failuresTold().empty());
  EXPECT_EQ(mPlaybackListener->log.starting("finishedPlayback").size(), 1u);
  EXPECT_EQ(mLoggingListener->containing("Skipped fragment #4 (8000-10000 ms)").size(), 1u);
  EXPECT_EQ(mRecorder->skipped(), (std::vector<std::string>{"2000"}));
  // The representation's bandwidth, not the codec's guess.
  const std::vector<int32_t> bitrates = mBitrates->bitrates();
  EXPECT_NE(std::find(bitrates.begin(), bitrates.end(), 128000), bitrates.end());
  for (const int32_t bitrate : bitrates) EXPECT_TRUE(bitrate == 0 || bitrate == 128000) << bitrate;

  const size_t lead = test::leadingSilence(mSource) / 2;
  const size_t total = static_cast<size_t>(kSeconds) * kRate;
  const size_t skippedFrom = segmentStart(5);
  const size_t skipped = segmentStart(6) - skippedFrom;
  EXPECT_EQ(mHeard.size() / 2 + lead, total - skipped);
  const size_t gap = skippedFrom - lead;
  EXPECT_LT(worstDifference(0, 0, gap), kDashSwitchCodecNoise) << "before the skipped segment";
  const size_t after = gap + 2 * kDashSwitchAacFrame;
  EXPECT_LT(worstDifference(after, after + skipped, total - skipped - after), kDashSwitchCodecNoise)
      << "after the skipped segment";
}

// Garbage for 10 s running: nothing suggests the rest plays. The track
// fails, and is told so once. A garbage first segment is passed over as any
// other: the track starts at the second, heard exactly from there.
TEST_F(StreamRecoveryEndToEndTest, GarbageAtTheStartIsSkippedAndForTenSecondsFailsTheTrackOnce) {
  const struct {
    const char* name;
    int first;
    int last;
    bool fails;
  } cases[] = {
      {"spoiltstart", 1, 1, false},
      {"spoiltrun", 4, 8, true},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    makeTrack(each.name);
    if (HasFatalFailure()) return;
    for (int number = each.first; number <= each.last; ++number) spoilSegment(each.name, number);
    ASSERT_TRUE(play(each.name)) << "the track neither finished nor failed";
    if (!each.fails) {
      EXPECT_TRUE(failuresTold().empty());
      EXPECT_EQ(mPlaybackListener->log.starting("finishedPlayback").size(), 1u);
      EXPECT_EQ(mLoggingListener->containing("Skipped fragment #0 (").size(), 1u);
      EXPECT_EQ(mRecorder->skipped(), (std::vector<std::string>{"2000"}));
      const size_t lead = test::leadingSilence(mSource) / 2;
      const size_t total = static_cast<size_t>(kSeconds) * kRate;
      EXPECT_EQ(mHeard.size() / 2, total - segmentStart(2));
      // The first codec frame heard lacks its overlap.
      const size_t from = 2 * kDashSwitchAacFrame;
      EXPECT_LT(worstDifference(from, from + segmentStart(2) - lead, mHeard.size() / 2 - from),
                kDashSwitchCodecNoise);
      continue;
    }
    EXPECT_EQ(failuresTold().size(), 1u);
    EXPECT_FALSE(finishedBeforeFailing()) << "told finished before it was told failed";
    if (each.first > 1) {
      // What came before the run was heard whole.
      const size_t lead = test::leadingSilence(mSource) / 2;
      EXPECT_EQ(mHeard.size() / 2 + lead, segmentStart(each.first));
      EXPECT_LT(worstDifference(0, 0, mHeard.size() / 2), kDashSwitchCodecNoise);
    }
  }
}

// Segment 4 refused for ever, whatever the refusal: the 6 s received before
// it are heard to the last sample, then one failure the host can act on.
TEST_F(StreamRecoveryEndToEndTest, ASegmentRefusedForEverFailsOnceAfterEverythingReceivedIsHeard) {
  for (const int status : {404, 410, 401}) {
    SCOPED_TRACE(status);
    const std::string name = "refused" + std::to_string(status);
    makeTrack(name);
    if (HasFatalFailure()) return;
    refuseSegment(name, 4, status);
    ASSERT_TRUE(play(name)) << "the track neither finished nor failed";
    const std::vector<std::string> failed = mPlaybackListener->log.starting("trackPlaybackFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("," + std::to_string(EngineError::kFragmentRequestFailed) + ")"),
              std::string::npos)
        << failed[0];
    EXPECT_FALSE(finishedBeforeFailing()) << "told finished before it was told failed";
    const size_t lead = test::leadingSilence(mSource) / 2;
    EXPECT_EQ(mHeard.size() / 2 + lead, segmentStart(4));
    EXPECT_LT(worstDifference(0, 0, mHeard.size() / 2), kDashSwitchCodecNoise);
  }
}

// What the host was told of a stall: whether it began, and the buffered
// end and position of the last buffer report before it.
struct StallTold {
  bool began = false;
  int64_t bufferedEndMs = -1;
  int64_t positionMs = -1;
};

std::vector<StallTold> stallsTold(const std::vector<std::string>& calls) {
  std::vector<StallTold> told;
  int64_t bufferedEndMs = -1;
  int64_t positionMs = -1;
  for (const std::string& call : calls) {
    if (call.rfind("prebufferChanged(", 0) == 0) {
      // prebufferChanged(id,position,bufferedEnd)
      const size_t first = call.find(',');
      const size_t second = call.find(',', first + 1);
      positionMs = std::stoll(call.substr(first + 1, second - first - 1));
      bufferedEndMs = std::stoll(call.substr(second + 1));
    } else if (call.rfind("playbackStalled(", 0) == 0) {
      told.push_back({call.rfind("playbackStalled(1", 0) == 0, bufferedEndMs, positionMs});
    }
  }
  return told;
}

// The server stops sending for 5 s in the middle of a 40 s track (and until
// the stall it causes has begun), then sends at 1.5 times real time. With
// 4 s kept ahead the cut stalls playback, which resumes as soon as the
// fragments arriving keep ahead of it: with well under the 120 s rebuffer
// target and under the rest of the track buffered, once, with no stall on the
// network after it; every sample is heard, exactly as ffmpeg decodes the track.
TEST_F(StreamRecoveryEndToEndTest, AFiveSecondCutResumesOnceDataKeepsAheadNotAtTheRebufferTarget) {
  constexpr int kCutSeconds = 40;
  const std::string name = "cutfive";
  makeTrack(name, kCutSeconds);
  if (HasFatalFailure()) return;
  // The bytes of a second of audio, from the segments themselves.
  int64_t segmentBytes = 0;
  for (int number = 1; number <= kCutSeconds / 2; ++number) {
    segmentBytes +=
        static_cast<int64_t>(test::readFileBytes(mFolder + "/" + segmentName(name, number)).size());
  }
  ASSERT_GT(segmentBytes, 0);
  const int64_t fastRate = segmentBytes * 3 / 2 / kCutSeconds;
  const std::string throttle =
      "/_throttle?prefix=" + test::percentEncode("/" + name + "-chunk") + "&rate=";

  // The stalls begun before the cut, the start's among them.
  size_t stallsBefore = 0;
  const auto cut = [&] {
    // Into the track by 6 s, then nothing flows.
    ASSERT_TRUE(mPlaybackListener->log.waitFor("playbackProgressed"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (mPlayer->getPlaybackPosition() < 6000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stallsBefore = mPlaybackListener->log.starting("playbackStalled(1").size();
    ASSERT_NE(mService->fetch(throttle + "1").find("\"rate\""), std::string::npos);
    const auto cutAt = std::chrono::steady_clock::now();
    // The cut lasts 5 s, and at least until the stall it causes began.
    std::this_thread::sleep_until(cutAt + std::chrono::seconds(5));
    EXPECT_TRUE(mPlaybackListener->log.waitForCount("playbackStalled(1", stallsBefore + 1));
    ASSERT_NE(mService->fetch(throttle + std::to_string(fastRate)).find("\"rate\""),
              std::string::npos);
  };
  const bool ended = play(
      name,
      R"("prebuffer": {"default": {"initialTargetDurationMS": 4000, "maxTargetDurationMS": 4000}},)",
      cut);
  mService->fetch(throttle + "0");
  ASSERT_TRUE(ended) << "the track neither finished nor failed";
  EXPECT_TRUE(failuresTold().empty());
  EXPECT_EQ(mPlaybackListener->log.starting("finishedPlayback").size(), 1u);

  // The start's stall has no cause; every later one is put down to the
  // network or to the CPU, in the order they began. A machine too loaded to
  // decode in time may stall anywhere, and that says nothing of the stream:
  // the cut's stall is the first begun after it, on the network, and once
  // it ended none is on the network again.
  const std::vector<StallTold> told = stallsTold(mPlaybackListener->log.calls());
  const std::vector<std::string> causes = mRecorder->stallCauses();
  std::vector<size_t> begun;
  for (size_t i = 0; i < told.size(); ++i) {
    if (told[i].began) begun.push_back(i);
  }
  ASSERT_EQ(begun.size(), causes.size() + 1) << "a stall without its cause, or none at the start";
  ASSERT_GE(stallsBefore, 1u) << "no stall at the start";
  ASSERT_LT(stallsBefore, begun.size()) << "the cut stalled nothing";
  EXPECT_EQ(causes[stallsBefore - 1], "NETWORK") << "the cut's stall";
  for (size_t k = stallsBefore + 1; k < begun.size(); ++k) {
    EXPECT_EQ(causes[k - 1], "CPU")
        << "a stall on the network after the resume, at " << told[begun[k]].positionMs << " ms";
  }
  const size_t cutStall = begun[stallsBefore];
  ASSERT_LT(cutStall + 1, told.size()) << "the cut's stall never ended";
  const StallTold& resumed = told[cutStall + 1];
  ASSERT_FALSE(resumed.began);
  ASSERT_GE(resumed.bufferedEndMs, 0) << "no buffer report before the resume";
  const int64_t bufferedAtResume = resumed.bufferedEndMs - resumed.positionMs;
  const int64_t restOfTrack = kCutSeconds * 1000 - resumed.positionMs;
  RecordProperty("resumedAtMs", std::to_string(resumed.positionMs));
  RecordProperty("bufferedAtResumeMs", std::to_string(bufferedAtResume));
  EXPECT_GT(resumed.positionMs, 6000);
  EXPECT_LT(bufferedAtResume, 12000) << "resumed only with " << bufferedAtResume << " ms buffered";
  EXPECT_LT(bufferedAtResume, restOfTrack - 10000)
      << "resumed once the track was buffered to its end";
  // The start's stall comes before anything was heard. Only where a stall
  // began says so: its end is told by the cycle that delivers frames again,
  // and a buffer report read just after that cycle may reach the host first,
  // with the position of the block it played.
  EXPECT_LE(told[begun[0]].positionMs, 0) << "the start's stall";

  const size_t lead = test::leadingSilence(mSource) / 2;
  const size_t total = static_cast<size_t>(kCutSeconds) * kRate;
  EXPECT_EQ(mHeard.size() / 2 + lead, total);
  EXPECT_LT(worstDifference(0, 0, total), kDashSwitchCodecNoise);
}

}  // namespace
}  // namespace plenkor
