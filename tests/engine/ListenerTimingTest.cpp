// What a host hears, against what the device has played: every listener call
// is recorded with the frames the virtual device had released at that
// moment. The device's clock moves only when the test advances it, one
// period at a time, and the engine's pools are drained after each period, so
// a call's frame count says when it came whatever the machine's load.
#include "engine/EngineTestSupport.h"
#include "support/DispatcherFixture.h"
#include "support/MediaTool.h"
#include "support/PcmSamples.h"

#include "core/Dispatcher.h"
#include "platform/audio/ManualAudioDeviceClock.h"
#include "platform/audio/VirtualAudioControl.h"
#include "platform/audio/VirtualAudioSystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using test::EngineFixture;

// One device period in frames at the device's rate (48 kHz).
constexpr int64_t kPeriodFrames = 48000 * VirtualAudioSystem::kPeriodNanos / 1'000'000'000;

struct TimedListenerCall {
  std::string call;
  uint64_t frames;  // released by the device when the call came
};

class ListenerTimingTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    mMedia = std::make_unique<test::MediaFolder>("plenkor-listener-timing");
    mClock = std::make_shared<ManualAudioDeviceClock>();
    VirtualAudioSystem::Options options;
    options.clock = mClock;
    options.wavPath = mMedia->path("heard.wav");
    mAudio = VirtualAudioSystem::create(std::move(options));
    initPlayer();
  }

  void TearDown() override {
    EngineFixture::TearDown();
    mMedia.reset();
  }

  // A FLAC tone at the device's rate that never touches zero, above it or
  // below it: where one track ends and the next begins can be read off the
  // samples.
  std::string tone(const std::string& name, bool positive, int frames) {
    const std::string level = positive ? "0.3" : "-0.3";
    const std::string path = mMedia->make(
        name, {"-f", "lavfi", "-i", "aevalsrc=" + level + "+0.15*sin(2*PI*440*t):s=48000:c=stereo",
               "-af", "atrim=end_sample=" + std::to_string(frames), "-c:a", "flac"});
    EXPECT_FALSE(path.empty());
    return test::fileUri(path);
  }

  // Lets the device play one period, then waits until what that period set
  // off has reached the listener.
  void playOnePeriod() {
    const uint64_t released = VirtualAudioControl(mAudio).releasedFrames();
    mClock->advanceNanos(VirtualAudioSystem::kPeriodNanos);
    VirtualAudioControl(mAudio).waitForReleasedFrames(released + 1, std::chrono::seconds(5));
    for (int hop = 0; hop < 3; ++hop) {
      ASSERT_TRUE(test::drain(Dispatcher::kMainThread));
      ASSERT_TRUE(test::drain(Dispatcher::kApplicationCallbackThread));
    }
  }

  std::unique_ptr<test::MediaFolder> mMedia;
  std::shared_ptr<ManualAudioDeviceClock> mClock;
};

// The first frame at or after `from` whose left sample has the sign, and
// the end of the run of frames of that sign that starts there.
size_t firstFrameOfSign(const std::vector<float>& samples, size_t from, bool positive) {
  for (size_t frame = from; 2 * frame < samples.size(); ++frame) {
    const float left = samples[2 * frame];
    if (positive ? left > 0.05f : left < -0.05f) return frame;
  }
  return samples.size() / 2;
}

size_t endOfSign(const std::vector<float>& samples, size_t from, bool positive) {
  size_t last = from;
  for (size_t frame = from; 2 * frame < samples.size(); ++frame) {
    const float left = samples[2 * frame];
    if (positive ? left < -0.05f : left > 0.05f) break;
    if (positive ? left > 0.05f : left < -0.05f) last = frame;
  }
  return last + 1;
}

TEST_F(ListenerTimingTest, TrackChangesAndTheEndAreToldWithinOnePeriodOfTheLastFrameHeard) {
  mPlayer->setProgressInterval(100);
  std::mutex mutex;
  std::vector<TimedListenerCall> timed;
  const test::ScopedOnCall hook(*mPlaybackListener, [&](const std::string&) {
    const uint64_t frames = VirtualAudioControl(mAudio).releasedFrames();
    std::lock_guard<std::mutex> lock(mutex);
    timed.push_back({mPlaybackListener->log.calls().back(), frames});
  });
  const TrackListResult result = mPlayer->play(
      {tone("a.flac", true, 24000), tone("b.flac", false, 19200), tone("c.flac", true, 14400)});
  ASSERT_EQ(result.error.code, EngineError::kNoError);
  ASSERT_EQ(result.entries.size(), 3u);
  const std::string a = std::to_string(result.entries[0].sequenceId);
  const std::string b = std::to_string(result.entries[1].sequenceId);
  const std::string c = std::to_string(result.entries[2].sequenceId);

  // About 1.4 s of audio; the limit only turns a hang into a failure.
  for (int period = 0; period < 3000; ++period) {
    playOnePeriod();
    if (!mPlaybackListener->log.starting("finishedPlayback(").empty()) break;
  }
  for (int period = 0; period < 5; ++period) playOnePeriod();
  const std::vector<std::string> wavs = VirtualAudioControl(mAudio).wavFiles();
  std::vector<TimedListenerCall> calls;
  {
    std::lock_guard<std::mutex> lock(mutex);
    calls = timed;
  }
  shutdownEverything();
  ASSERT_FALSE(wavs.empty());
  const std::vector<float> heard = test::stereoFloatDecode(wavs.front());

  // Where each track's last frame was played, read off the samples.
  const size_t startA = firstFrameOfSign(heard, 0, true);
  const size_t endA = endOfSign(heard, startA, true);
  const size_t startB = firstFrameOfSign(heard, endA, false);
  const size_t endB = endOfSign(heard, startB, false);
  const size_t startC = firstFrameOfSign(heard, endB, true);
  const size_t endC = endOfSign(heard, startC, true);
  ASSERT_EQ(endA - startA, 24000u);
  ASSERT_EQ(endB - startB, 19200u);
  ASSERT_EQ(endC - startC, 14400u);

  const auto frameOf = [&](const std::string& prefix) -> int64_t {
    for (const TimedListenerCall& call : calls) {
      if (call.call.rfind(prefix, 0) == 0) return static_cast<int64_t>(call.frames);
    }
    ADD_FAILURE() << "no call " << prefix;
    return -1;
  };
  const struct {
    std::string call;
    size_t lastFrameEnd;
  } changes[] = {
      {"skippedToNextTrack(" + b + "," + a + ")", endA},
      {"skippedToNextTrack(" + c + "," + b + ")", endB},
      {"finishedPlayback(" + c + ")", endC},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.call);
    const int64_t at = frameOf(change.call);
    const int64_t end = static_cast<int64_t>(change.lastFrameEnd);
    EXPECT_GE(at, end - kPeriodFrames) << "told before the previous track was heard to its end";
    EXPECT_LE(at, end + kPeriodFrames) << "told late";
  }

  // No progress report names a track once its successor was announced.
  const struct {
    std::string announcement;
    std::string progressOfPrevious;
  } successions[] = {
      {"skippedToNextTrack(" + b + "," + a + ")", "playbackProgressed(" + a + ","},
      {"skippedToNextTrack(" + c + "," + b + ")", "playbackProgressed(" + b + ","},
  };
  for (const auto& succession : successions) {
    SCOPED_TRACE(succession.announcement);
    bool announced = false;
    for (const TimedListenerCall& call : calls) {
      if (call.call.rfind(succession.announcement, 0) == 0) announced = true;
      if (announced) {
        EXPECT_NE(call.call.rfind(succession.progressOfPrevious, 0), 0u) << call.call;
      }
    }
    EXPECT_TRUE(announced);
  }
}

}  // namespace
}  // namespace plenkor
