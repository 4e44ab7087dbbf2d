// The demo host as a person runs it: the built plenkor-play program, started
// with a command line, rendering to the null or the WAV device.
#include "support/MediaTool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#ifndef PLENKOR_PLAY_PROGRAM
#error "PLENKOR_PLAY_PROGRAM names the built plenkor-play program"
#endif

namespace plenkor {
namespace test {
namespace {

// Only a guard against a hung program; the runs below take seconds.
constexpr const char* kRunLimitSeconds = "120";
constexpr int kTimedOut = 124;

ProgramResult runPlenkorPlay(const std::vector<std::string>& arguments) {
  return runProgram(
      joinArgs({{"timeout", "-k", "5", kRunLimitSeconds, PLENKOR_PLAY_PROGRAM}, arguments}));
}

std::vector<std::string> linesStarting(const std::string& output, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Stereo frames of a 32-bit float WAV from its first frame that is not
// silent to its end: the device plays silence before the first track.
int64_t framesFromFirstSound(const std::string& wavPath) {
  const std::string raw = ffmpegDecodeRaw(wavPath, "f32le", 2);
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  const auto first =
      std::find_if(samples.begin(), samples.end(), [](float sample) { return sample != 0.0f; });
  const auto firstFrame = (first - samples.begin()) / 2;
  return static_cast<int64_t>(samples.size() / 2) - firstFrame;
}

class PlenkorPlayTest : public ::testing::Test {
 protected:
  MediaFolder mMedia{"plenkor-play-test"};
};

TEST_F(PlenkorPlayTest, TwoFilesPlayInOrderIntoAWavOfBothDecodedLengths) {
  // At the device's own rate, so that nothing is resampled; lengths that end
  // inside a codec frame; the first sample is not silent, so the WAV's
  // lead-in can be told from the music. The name needs escaping in a URI.
  const std::string first =
      mMedia.make("first track #1 (50%).flac",
                  {"-f", "lavfi", "-i", "aevalsrc=0.5*cos(2*PI*440*t):s=48000:c=stereo", "-af",
                   "atrim=end_sample=52917", "-c:a", "flac"});
  const std::string second = mMedia.make(
      "b.m4a", joinArgs({sineInput(48000, 40001, 660), {"-c:a", "aac", "-b:a", "128k"}}));
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  const int64_t expectedFrames = ffprobeSampleCount(first) + ffprobeSampleCount(second);
  ASSERT_GT(expectedFrames, 90000);

  const std::string wav = mMedia.path("out.wav");
  const ProgramResult run = runPlenkorPlay({"--device", "wav:" + wav, first, second});
  ASSERT_EQ(run.exitStatus, 0) << run.output;

  // The listeners' events, one line each: the first track started, the
  // engine moved on to the second, and the second finished the queue.
  EXPECT_EQ(linesStarting(run.output, "startedPlayback(").size(), 1u) << run.output;
  const std::vector<std::string> skipped = linesStarting(run.output, "skippedToNextTrack(");
  ASSERT_EQ(skipped.size(), 1u) << run.output;
  EXPECT_NE(skipped[0].find("track 2/2 b.m4a"), std::string::npos) << skipped[0];
  const std::vector<std::string> finished = linesStarting(run.output, "finishedPlayback(");
  ASSERT_EQ(finished.size(), 1u) << run.output;
  EXPECT_NE(finished[0].find("track 2/2 b.m4a"), std::string::npos) << finished[0];
  EXPECT_FALSE(linesStarting(run.output, "playbackProgressed(").empty()) << run.output;

  EXPECT_EQ(framesFromFirstSound(wav), expectedFrames);
}

TEST_F(PlenkorPlayTest, BuiltInSamplePlaysToTheNullDeviceAndExitsZero) {
  const ProgramResult run = runPlenkorPlay({"--device", "null"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_NE(run.output.find("built-in sample"), std::string::npos) << run.output;
  const std::vector<std::string> finished = linesStarting(run.output, "finishedPlayback(");
  ASSERT_EQ(finished.size(), 1u) << run.output;
  EXPECT_NE(finished[0].find("track 2/2 sample part 2"), std::string::npos) << finished[0];
}

TEST_F(PlenkorPlayTest, ATrackThatCannotPlayEndsTheRunWithAFailure) {
  const std::string text = mMedia.path("notes.txt");
  ASSERT_TRUE(writeFileBytes(text, "these are not audio samples\n"));
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing file", mMedia.path("missing.flac")},
      {"not media", text},
  };
  for (const auto& c : cases) {
    const ProgramResult run = runPlenkorPlay({"--device", "null", c.path});
    EXPECT_NE(run.exitStatus, 0) << c.name << "\n" << run.output;
    EXPECT_NE(run.exitStatus, kTimedOut) << c.name << "\n" << run.output;
    EXPECT_EQ(linesStarting(run.output, "trackInitFailed(").size() +
                  linesStarting(run.output, "trackPlaybackFailed(").size(),
              1u)
        << c.name << "\n"
        << run.output;
    EXPECT_TRUE(linesStarting(run.output, "startedPlayback(").empty()) << c.name;
  }
}

TEST_F(PlenkorPlayTest, WrongCommandLinesAreRefusedBeforeAnythingPlays) {
  const std::vector<std::vector<std::string>> cases = {
      {"--volume", "3"},
      {"--device"},
      {"--device", "speaker"},
      {"--device", "wav:"},
      {"--settings", mMedia.path("no such settings.json")},
  };
  for (const auto& arguments : cases) {
    const ProgramResult run = runPlenkorPlay(arguments);
    EXPECT_EQ(run.exitStatus, 2) << arguments[0] << "\n" << run.output;
    EXPECT_TRUE(linesStarting(run.output, "startedPlayback(").empty()) << arguments[0];
  }
  const ProgramResult help = runPlenkorPlay({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.output.rfind("usage: plenkor-play", 0), 0u) << help.output;
}

}  // namespace
}  // namespace test
}  // namespace plenkor
