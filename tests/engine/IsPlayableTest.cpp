// Whether a track string can be played, with files made by the ffmpeg program.
#include "support/LogCapture.h"
#include "support/MediaTool.h"

#include <plenkor/Player.h>

#include "core/TrackURI.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace plenkor {
namespace {

// Each test makes its media with ffmpeg, asks the static Player::isPlayable about a string without
// creating a player, and compares the answer. A LogCapture opened just before the call then tells
// how the answer came about: a message names the stage the probe reached, and the absence of codec
// and AVFormatContext messages shows that the scheme alone decided.
class IsPlayableTest : public ::testing::Test {
 protected:
  // A 440 Hz mono tone of that many samples, then the output options.
  static std::vector<std::string> sine(int samples, const std::vector<std::string>& codec) {
    // The sine source has no end of its own, so atrim sets the length to the sample: 44100 gives
    // one second, 100 about 2.3 ms.
    return test::joinArgs({{"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-af",
                            "atrim=end_sample=" + std::to_string(samples)},
                           codec});
  }

  test::MediaFolder mMedia{"plenkor-playable"};
};

TEST_F(IsPlayableTest, DecodableLocalFilesArePlayable) {
  const struct {
    const char* name;
    std::vector<std::string> options;
  } cases[] = {
      {"tone.m4a", sine(44100, {"-c:a", "aac"})},
      {"tone.flac", sine(44100, {"-c:a", "flac"})},
      {"tone.wav", sine(44100, {"-c:a", "pcm_s16le"})},
  };
  for (const auto& c : cases) {
    const std::string path = mMedia.make(c.name, c.options);
    ASSERT_FALSE(path.empty()) << c.name;
    EXPECT_TRUE(Player::isPlayable("file://" + path)) << c.name;
  }
}

TEST_F(IsPlayableTest, UndecodableLocalFilesAreNotPlayable) {
  const std::string text = (mMedia.folder() / "notes.txt").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // probe reads it.
  std::ofstream(text) << "these are not audio samples\n";
  // A valid FLAC file with an audio stream, but only 100 samples long: it is expected to pass the
  // earlier stages and be refused at decoding.
  const std::string oneFrame = mMedia.make("short.flac", sine(100, {"-c:a", "flac"}));
  const std::string videoOnly = mMedia.make(
      "video.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1", "-c:v", "mpeg4"});
  ASSERT_FALSE(oneFrame.empty());
  ASSERT_FALSE(videoOnly.empty());

  const struct {
    std::string path;
    std::string line;
  } cases[] = {
      {text, "Failed to initialize AVFormatContext at path " + text},
      {oneFrame, "Could not decode audio at path " + oneFrame},
      {videoOnly, "Could not find the audio stream, path: " + videoOnly},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the count of one below takes in no message from the
    // case before.
    LogCapture log;
    EXPECT_FALSE(Player::isPlayable("file://" + c.path)) << c.path;
    EXPECT_EQ(log.containing(c.line).size(), 1u) << c.line;
  }
}

TEST_F(IsPlayableTest, PercentEscapedPathProbesTheDecodedName) {
  const std::string path = mMedia.make("with blank.flac", sine(44100, {"-c:a", "flac"}));
  ASSERT_FALSE(path.empty());
  // No file has this literal name; only "with blank.flac" exists, so a true answer needs %20
  // turned into a blank.
  const std::string escaped = (mMedia.folder() / "with%20blank.flac").string();
  LogCapture log;
  EXPECT_TRUE(Player::isPlayable("file://" + escaped));
  EXPECT_EQ(log.containing("successfully opened codec long name: ").size(), 1u);
}

TEST_F(IsPlayableTest, OtherStringsAnswerByScheme) {
  // A scheme outside the list is refused without a look at the file system:
  // the file exists and decodes, but is never opened (only a file address
  // probes it).
  const std::string path = mMedia.make("tone.flac", sine(44100, {"-c:a", "flac"}));
  ASSERT_FALSE(path.empty());
  const struct {
    std::string uri;
    bool playable;
  } cases[] = {
      {"ftp://" + path, false},
      {"no scheme at all", false},
      {"", false},
      {"zeln://ABC123", true},
      {"https://127.0.0.1/track.m4a", true},
      {"coid://abc", true},
      // Schemes are case-insensitive: a host may write them in capitals.
      {"FILE://" + path, true},
      {"File://" + path, true},
      {"HTTPS://127.0.0.1/track.m4a", true},
      {"Zeln://ABC123", true},
      {"FTP://" + path, false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(Player::isPlayable(c.uri), c.playable) << c.uri;
    if (TrackURI::withLowerCaseScheme(c.uri).rfind("file://", 0) == 0) continue;
    EXPECT_TRUE(log.containing("codec").empty()) << c.uri;
    EXPECT_TRUE(log.containing("AVFormatContext").empty()) << c.uri;
  }
}

}  // namespace
}  // namespace plenkor
