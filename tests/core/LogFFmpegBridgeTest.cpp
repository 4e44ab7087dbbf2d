#include "core/Log.h"

#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ScopedSettings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <map>
#include <string>

namespace plenkor {
namespace {

using ::testing::MatchesRegex;

std::string formatLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = Log::formatFFmpegLine(format, args);
  va_end(args);
  return line;
}

TEST(LogFFmpegBridge, FormatsIntoOneKilobyte) {
  const std::string long2000(2000, 'x');
  struct Case {
    std::string formatted;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "FFmpeg: plain"},
      {"one newline\n", "FFmpeg: one newline"},
      {"two newlines\n\n", "FFmpeg: two newlines\n"},
      {"\n", "FFmpeg: "},
      {"", "FFmpeg: "},
      {"newline\ninside", "FFmpeg: newline\ninside"},
      {long2000, "FFmpeg: " + long2000.substr(0, 1023)},
      // The cut comes first: a newline beyond 1023 characters is not seen.
      {std::string(1023, 'y') + "\n", "FFmpeg: " + std::string(1023, 'y')},
      {std::string(1024, 'z') + "\n", "FFmpeg: " + std::string(1023, 'z')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLine("%s", c.formatted.c_str()), c.expected) << c.formatted.substr(0, 20);
  }
  EXPECT_EQ(formatLine("%s=%d %.2f%%\n", "bitrate", 320, 99.5), "FFmpeg: bitrate=320 99.50%");
}

class LogFFmpegBridgeTest : public ::testing::Test {
 protected:
  LogLevelGuard mLevel;
  LogCapture mCapture;
};

// With the defaults (FFmpeg threshold fatal, engine threshold info) only panic
// and fatal messages pass, both as fatal records.
TEST_F(LogFFmpegBridgeTest, DefaultsPassPanicAndFatal) {
  Log::instance().setLogLevel(PlayerLogLevel::Configured);
  ASSERT_EQ(Log::getFFmpegLogLevel(), AV_LOG_FATAL);
  // Even with the engine threshold at trace, what FFmpeg's threshold holds back
  // makes no record.
  Log::instance().setLogLevel(PlayerLogLevel::Trace);

  av_log(nullptr, AV_LOG_PANIC, "|av panic %d\n", 1);
  av_log(nullptr, AV_LOG_FATAL, "|av fatal %s\n", "two");
  av_log(nullptr, AV_LOG_ERROR, "|av error\n");
  av_log(nullptr, AV_LOG_WARNING, "|av warning\n");
  av_log(nullptr, AV_LOG_INFO, "|av info\n");
  av_log(nullptr, AV_LOG_VERBOSE, "|av verbose\n");
  av_log(nullptr, AV_LOG_DEBUG, "|av debug\n");
  av_log(nullptr, AV_LOG_TRACE, "|av trace\n");

  const auto records = mCapture.containing("|av ");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(records[0].message, MatchesRegex(R"(\[Log\.cpp:[0-9]+\] FFmpeg: \|av panic 1)"));
  EXPECT_THAT(records[1].message, MatchesRegex(R"(\[Log\.cpp:[0-9]+\] FFmpeg: \|av fatal two)"));
  EXPECT_EQ(records[0].level, PlayerLogLevel::Fatal);
  EXPECT_EQ(records[1].level, PlayerLogLevel::Fatal);
  // Each level has a statement of its own.
  EXPECT_NE(records[0].message.substr(0, records[0].message.find(']')),
            records[1].message.substr(0, records[1].message.find(']')));
  EXPECT_THAT(records[0].line, ::testing::HasSubstr("] [fatal] [Log.cpp:"));
}

// Only the table's exact levels make records: a level raised by an offset, or
// below panic, is dropped even though it passes FFmpeg's threshold.
TEST_F(LogFFmpegBridgeTest, LevelsBetweenRowsMakeNoRecord) {
  Log::instance().setLogLevel(PlayerLogLevel::Configured);
  ASSERT_EQ(Log::getFFmpegLogLevel(), AV_LOG_FATAL);
  Log::instance().setLogLevel(PlayerLogLevel::Trace);
  for (int level : {AV_LOG_QUIET, -1, 1, 4, 7}) {
    av_log(nullptr, level, "|between %d\n", level);
  }
  av_log(nullptr, AV_LOG_FATAL, "|between done\n");
  const auto records = mCapture.containing("|between");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].message, ::testing::EndsWith("FFmpeg: |between done"));
}

// What FFmpeg hands over arrives cut at 1023 characters, and an empty text
// still makes a record.
TEST_F(LogFFmpegBridgeTest, EmptyAndLongMessagesEndToEnd) {
  const std::string long2000 = "|long" + std::string(1995, 'L');
  av_log(nullptr, AV_LOG_PANIC, "%s", "");
  av_log(nullptr, AV_LOG_PANIC, "%s\n", long2000.c_str());
  const auto records = mCapture.records();
  bool sawEmpty = false;
  bool sawLong = false;
  for (const CapturedRecord& record : records) {
    if (textOf(record) == "FFmpeg: ") sawEmpty = true;
    if (record.message.find("|long") != std::string::npos) {
      sawLong = true;
      EXPECT_THAT(record.message, ::testing::EndsWith("] FFmpeg: " + long2000.substr(0, 1023)));
    }
  }
  EXPECT_TRUE(sawEmpty);
  EXPECT_TRUE(sawLong);
}

// Two thresholds, from the settings: FFmpeg's first (nothing above it is even
// formatted), then the engine's core filter on the mapped severity.
TEST_F(LogFFmpegBridgeTest, SettingsThresholdsAndLevelTable) {
  using Level = PlayerLogLevel;
  struct Case {
    const char* ffmpeg;
    const char* engine;
    std::map<int, Level> arrive;  // FFmpeg level -> severity of its record
  };
  const Case cases[] = {
      {"quiet", "trace", {}},
      {"trace",
       "debug",
       {{0, Level::Fatal},
        {8, Level::Fatal},
        {16, Level::Error},
        {24, Level::Warning},
        {32, Level::Info},
        {40, Level::Debug}}},
      {"trace",
       "trace",
       {{0, Level::Fatal},
        {8, Level::Fatal},
        {16, Level::Error},
        {24, Level::Warning},
        {32, Level::Info},
        {40, Level::Debug},
        {48, Level::Trace},
        {56, Level::Trace}}},
      {"warning",
       "trace",
       {{0, Level::Fatal}, {8, Level::Fatal}, {16, Level::Error}, {24, Level::Warning}}},
      {"trace", "error", {{0, Level::Fatal}, {8, Level::Fatal}, {16, Level::Error}}},
      // Not a name of the table (case matters): fatal.
      {"Warning", "trace", {{0, Level::Fatal}, {8, Level::Fatal}}},
  };
  const int levels[] = {-8, 0, 4, 8, 16, 20, 24, 32, 40, 44, 48, 56, 64};

  test::ScopedSettings settings;
  for (const Case& c : cases) {
    settings.load(std::string(R"({"zarnel":{"logging":{"engine":{"severity":")") + c.engine +
                  R"("},"ffmpeg":{"severity":")" + c.ffmpeg + R"("}}}})");
    Log::instance().setLogLevel(PlayerLogLevel::Configured);
    const std::string marker = std::string("|table ") + c.ffmpeg + "/" + c.engine + " ";
    for (int level : levels) av_log(nullptr, level, "%s%d\n", marker.c_str(), level);

    std::map<int, Level> arrived;
    for (const CapturedRecord& record : mCapture.containing(marker)) {
      const std::string levelText =
          record.message.substr(record.message.find(marker) + marker.size());
      arrived[std::stoi(levelText)] = record.level;
      EXPECT_THAT(record.message, MatchesRegex(R"(\[Log\.cpp:[0-9]+\] FFmpeg: \|table .*)"));
    }
    EXPECT_EQ(arrived, c.arrive) << c.ffmpeg << "/" << c.engine;
  }
}

}  // namespace
}  // namespace plenkor
