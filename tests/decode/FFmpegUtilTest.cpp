/*
 * Runs FFmpegUtil against media generated for each test and checks the three things it offers:
 * error texts, the yes-or-no probe of a file, and the lower calls that open an input and read
 * packets. Most probe tests make a file, start a LogCapture and then match both the verdict and
 * the log lines, so rewording a message breaks them. The capture starts after the file is made,
 * which keeps the count of matching lines to what the probe itself logs. The reading test follows
 * the order callers need: open, find the audio stream, then read packets until a negative result.
 */
#include "decode/FFmpegUtil.h"

#include "support/DecodeMedia.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

namespace plenkor {
namespace {

using test::DecodeMedia;

TEST(FFmpegUtilErrorStringTest, IsFFmpegsDescriptionAfterAFixedPrefixWithoutTheNumber) {
  for (int code : {AVERROR_EOF, AVERROR(EINVAL), AVERROR_INVALIDDATA, AVERROR(ENOMEM)}) {
    // The codes are negative, so AVERROR(EINVAL) would show up as "-22" on Linux if the number
    // leaked into the text.
    const std::string text = FFmpegUtil::errorString(code);
    char description[64] = {};
    av_strerror(code, description, sizeof(description));
    EXPECT_EQ(text, std::string(" FFmpeg failed with error code: ") + description);
    EXPECT_EQ(text.find(std::to_string(code)), std::string::npos) << text;
  }
}

class FFmpegUtilFileTest : public ::testing::Test {
 protected:
  // One test expects a Debug line. The members are constructed before SetUp runs, so levelGuard
  // already exists when the level changes.
  void SetUp() override { Log::instance().setLogLevel(PlayerLogLevel::Debug); }

  LogLevelGuard levelGuard;
  DecodeMedia media;
};

TEST_F(FFmpegUtilFileTest, DecodableFilesOfEveryContainerAreAccepted) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"tone.m4a", {"-c:a", "aac", "-b:a", "128k"}},
      {"tone.flac", {"-c:a", "flac"}},
      {"tone.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"tone.ts", {"-c:a", "aac", "-b:a", "128k", "-f", "mpegts"}},
  };
  for (const auto& c : cases) {
    // The input comes before the codec options because ffmpeg applies options to the next file
    // named, here the output. 44100 samples at 44100 Hz make one second.
    const std::string path =
        media.make(c.name, test::joinArgs({test::sineInput(44100, 44100), c.arguments}));
    ASSERT_FALSE(path.empty());
    LogCapture log;
    EXPECT_TRUE(FFmpegUtil::canDecodeFile(path)) << c.name;
    EXPECT_EQ(log.containing("successfully opened codec long name: ").size(), 1u) << c.name;
  }
}

TEST_F(FFmpegUtilFileTest, MissingFileIsRefusedWithTheFormatErrorLine) {
  const std::string path = media.path("absent.m4a");
  LogCapture log;
  EXPECT_FALSE(FFmpegUtil::canDecodeFile(path));
  // No codec is known when opening fails, so the id and both names read "not found".
  const auto formatLines = log.containing(", path: " + path + ", codec id: not found");
  ASSERT_EQ(formatLines.size(), 1u);
  EXPECT_NE(formatLines[0].message.find(" FFmpeg failed with error code: "), std::string::npos);
  EXPECT_NE(formatLines[0].message.find("name: not found, long name: not found"),
            std::string::npos);
  EXPECT_EQ(log.containing("Failed to initialize AVFormatContext at path " + path).size(), 1u);
}

TEST_F(FFmpegUtilFileTest, FileWithoutAudioIsRefused) {
  const std::string path = media.make(
      "video.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1", "-c:v", "mpeg4"});
  // An empty path means the media could not be made; stopping here keeps that apart from a refusal
  // by the probe.
  ASSERT_FALSE(path.empty());
  LogCapture log;
  EXPECT_FALSE(FFmpegUtil::canDecodeFile(path));
  EXPECT_EQ(log.containing("No audio stream found in format context for track uri: " + path).size(),
            1u);
  EXPECT_EQ(log.containing("Could not find the audio stream, path: " + path).size(), 1u);
}

TEST_F(FFmpegUtilFileTest, OneDecodableFrameIsNotEnough) {
  // 100 samples of FLAC are one frame.
  const std::string path =
      media.make("short.flac", test::joinArgs({test::sineInput(44100, 100), {"-c:a", "flac"}}));
  ASSERT_FALSE(path.empty());
  LogCapture log;
  EXPECT_FALSE(FFmpegUtil::canDecodeFile(path));
  const auto endLines = log.containing("FFmpeg has reached the end of the audio stream");
  ASSERT_EQ(endLines.size(), 1u);
  // Reaching the end is ordinary and logged at Debug; only the verdict that follows is an Error.
  EXPECT_EQ(endLines[0].level, PlayerLogLevel::Debug);
  const auto failed = log.containing("Could not decode audio at path " + path);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, PlayerLogLevel::Error);
}

TEST_F(FFmpegUtilFileTest, BytesThatAreNoMediaAreRefused) {
  const std::string path = media.path("noise.m4a");
  // The name ends in .m4a, so the refusal must come from the content.
  test::writeFileBytes(path, std::string(4000, 'x'));
  LogCapture log;
  EXPECT_FALSE(FFmpegUtil::canDecodeFile(path));
  EXPECT_EQ(log.containing("Failed to initialize AVFormatContext at path " + path).size(), 1u);
}

TEST_F(FFmpegUtilFileTest, OnlyLocalFilesAreOpened) {
  // A local-file probe must not reach the network or another protocol.
  const std::string flac =
      media.make("tone.flac", test::joinArgs({test::sineInput(44100, 8192), {"-c:a", "flac"}}));
  ASSERT_FALSE(flac.empty());
  // All but the first address lead to a file that exists, so a refusal is due to the protocol and
  // not to a missing file.
  for (const std::string& address : {std::string("http://127.0.0.1:9/tone.flac"), "file:" + flac,
                                     "concat:" + flac, "subfile,,start,0,end,0,:" + flac}) {
    AVFormatContext* context = nullptr;
    const Error result = FFmpegUtil::openInput(&context, address);
    // rfind with position 0 is a starts-with test, so "subfile,," does not match.
    if (address.rfind("file:", 0) == 0) {
      EXPECT_EQ(result.getCode(), Error::kNoError) << address;
    } else {
      EXPECT_EQ(result.getCode(), Error::kFileOpenFailed) << address;
    }
    avformat_close_input(&context);
  }
}

TEST_F(FFmpegUtilFileTest, PathWithANulByteIsRefused) {
  AVFormatContext* context = nullptr;
  // The explicit length keeps the NUL byte; without it the string would end at "a".
  EXPECT_EQ(FFmpegUtil::openInput(&context, std::string("a\0b", 3)).getCode(),
            Error::kFileOpenFailed);
  EXPECT_EQ(context, nullptr);
}

TEST(FFmpegUtilReadPacketTest, WithoutAStreamNothingIsRead) {
  int result = 0;
  // 77 is a marker: it must survive, as no packet means no time is written.
  int64_t timeMs = 77;
  AVFormatContext* context = nullptr;
  FFmpegUtil::PacketPtr packet = FFmpegUtil::readPacket(&context, nullptr, result, timeMs, 1.0);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(timeMs, 77);
  // The packet is allocated but empty, so callers must look at the result and not at the pointer.
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->data, nullptr);
  EXPECT_EQ(packet->size, 0);
}

TEST_F(FFmpegUtilFileTest, ReadPacketSkipsOtherStreamsAndGivesTimesInMs) {
  const std::string path = media.make(
      "av.mp4", test::joinArgs({{"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1"},
                                test::sineInput(44100, 44100),
                                {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac"}}));
  ASSERT_FALSE(path.empty());
  AVFormatContext* raw = nullptr;
  ASSERT_EQ(FFmpegUtil::openInput(&raw, path).getCode(), Error::kNoError);
  // The unique_ptr owns the context; raw stays as a second pointer to it because readPacket wants
  // the address of a plain pointer.
  std::unique_ptr<AVFormatContext, FFmpegUtil::FormatContextCloser> context(raw);
  AVStream* audio = FFmpegUtil::findAudioStream(context.get(), path);
  ASSERT_NE(audio, nullptr);
  ASSERT_EQ(audio->index, 1);
  // With a time base of 1/44100 a tick is about 0.0227 ms, so pts 1024 becomes 23.2 and is cut to
  // 23.
  const double msPerTick = 1000.0 * audio->time_base.num / audio->time_base.den;
  int result = 0;
  // The lowest value lets the first packet have a negative time, as encoder lead-in can.
  int64_t lastMs = INT64_MIN;
  int packets = 0;
  while (true) {
    int64_t timeMs = 0;
    FFmpegUtil::PacketPtr packet = FFmpegUtil::readPacket(&raw, audio, result, timeMs, msPerTick);
    if (result < 0) break;
    EXPECT_EQ(packet->stream_index, audio->index);
    EXPECT_EQ(timeMs, static_cast<int64_t>(packet->pts * msPerTick));
    EXPECT_GE(timeMs, lastMs);
    lastMs = timeMs;
    ++packets;
  }
  // The loop stops at any negative result; this tells the end of the file from a read error.
  EXPECT_EQ(result, AVERROR_EOF);
  EXPECT_GE(packets, 43);  // 44100 samples in frames of 1024
  // Even 43 packets that start one frame before zero put the last at 41 * 1024 = 41984 samples, or
  // 952 ms.
  EXPECT_GE(lastMs, 950);
}

}  // namespace
}  // namespace plenkor
