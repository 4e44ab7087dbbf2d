// Whether a track string can be played, with files made by the ffmpeg program.
#include "support/LogCapture.h"

#include <plenkor/Player.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace plenkor {
namespace {

class IsPlayableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "plenkor-playable-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    mDirectory = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
  }

  // The file made by ffmpeg from the input and output options, or empty.
  std::string make(const std::string& name, const std::string& options) {
    const std::string path = (mDirectory / name).string();
    const std::string command =
        "ffmpeg -nostdin -hide_banner -loglevel error -y " + options + " '" + path + "'";
    return std::system(command.c_str()) == 0 ? path : std::string();
  }

  static std::string sine(int samples) {
    return "-f lavfi -i sine=frequency=440:sample_rate=44100 -af atrim=end_sample=" +
           std::to_string(samples);
  }

  std::filesystem::path mDirectory;
};

TEST_F(IsPlayableTest, DecodableLocalFilesArePlayable) {
  const struct {
    const char* name;
    std::string options;
  } cases[] = {
      {"tone.m4a", sine(44100) + " -c:a aac"},
      {"tone.flac", sine(44100) + " -c:a flac"},
      {"tone.wav", sine(44100) + " -c:a pcm_s16le"},
  };
  for (const auto& c : cases) {
    const std::string path = make(c.name, c.options);
    ASSERT_FALSE(path.empty()) << c.name;
    EXPECT_TRUE(Player::isPlayable("file://" + path)) << c.name;
  }
}

TEST_F(IsPlayableTest, UndecodableLocalFilesAreNotPlayable) {
  const std::string text = (mDirectory / "notes.txt").string();
  std::ofstream(text) << "these are not audio samples\n";
  const std::string oneFrame = make("short.flac", sine(100) + " -c:a flac");
  const std::string videoOnly =
      make("video.mp4", "-f lavfi -i testsrc=size=64x64:rate=10:duration=1 -c:v mpeg4");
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
    LogCapture log;
    EXPECT_FALSE(Player::isPlayable("file://" + c.path)) << c.path;
    EXPECT_EQ(log.containing(c.line).size(), 1u) << c.line;
  }
}

TEST_F(IsPlayableTest, PercentEscapedPathProbesTheDecodedName) {
  const std::string path = make("with blank.flac", sine(44100) + " -c:a flac");
  ASSERT_FALSE(path.empty());
  const std::string escaped = (mDirectory / "with%20blank.flac").string();
  LogCapture log;
  EXPECT_TRUE(Player::isPlayable("file://" + escaped));
  EXPECT_EQ(log.containing("successfully opened codec long name: ").size(), 1u);
}

TEST_F(IsPlayableTest, OtherStringsAnswerByScheme) {
  // A scheme outside the list is refused without a look at the file system:
  // the file exists and decodes, but is never opened.
  const std::string path = make("tone.flac", sine(44100) + " -c:a flac");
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
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(Player::isPlayable(c.uri), c.playable) << c.uri;
    EXPECT_TRUE(log.containing("codec").empty()) << c.uri;
    EXPECT_TRUE(log.containing("AVFormatContext").empty()) << c.uri;
  }
}

}  // namespace
}  // namespace plenkor
