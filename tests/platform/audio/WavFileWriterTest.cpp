#include "platform/audio/WavFileWriter.h"

#include "support/MediaTool.h"
#include "support/TestClock.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace plenkor {
namespace {

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::vector<uint8_t> readFile(const std::string& path) {
  return bytesOf(test::readFileBytes(path));
}

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<uint32_t>(bytes[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The samples as the ffmpeg program decodes the file, in the given raw format.
std::vector<uint8_t> decodeWithFfmpeg(const std::string& path, const std::string& rawFormat) {
  return bytesOf(test::ffmpegDecodeRaw(path, rawFormat));
}

class WavFileWriterTest : public ::testing::Test {
 protected:
  std::string path = ::testing::TempDir() + "plenkor-wav-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wav";
  void TearDown() override { std::remove(path.c_str()); }

  // A stereo 16-bit writer that reads the clock.
  std::unique_ptr<WavFileWriter> makeTimedWriter(const Clock& clock, int64_t interval) {
    int error = 0;
    return WavFileWriter::create(path, {false, 48000, 2, 16, 16, 0x3}, error, clock, interval);
  }

  // The file holds the plain header and then exactly `expected`, and its
  // sizes say so.
  void expectFileHolds(const std::vector<uint8_t>& expected) {
    const std::vector<uint8_t> file = readFile(path);
    ASSERT_EQ(file.size(), 44 + expected.size());
    EXPECT_EQ(le32(file, 40), expected.size());
    EXPECT_EQ(le32(file, 4), 36 + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + 44));
  }
};

TEST_F(WavFileWriterTest, StereoSixteenBitIsPlainPcmThatDecodesToTheSameSamples) {
  int error = 0;
  auto writer = WavFileWriter::create(path, {false, 44100, 2, 16, 16, 0x3}, error);
  ASSERT_TRUE(writer) << error;
  std::vector<int16_t> samples;
  for (int i = 0; i < 2000; ++i) samples.push_back(static_cast<int16_t>(i * 31 - 20000));
  ASSERT_TRUE(writer->append(samples.data(), samples.size() * 2, error));
  ASSERT_TRUE(writer->appendSilence(10, error));
  ASSERT_TRUE(writer->flush(error));

  const auto bytes = readFile(path);
  ASSERT_EQ(bytes.size(), 44u + 4000 + 40);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(le32(bytes, 16), 16u);
  EXPECT_EQ(le16(bytes, 20), 1);       // PCM
  EXPECT_EQ(le16(bytes, 22), 2);       // channels
  EXPECT_EQ(le32(bytes, 24), 44100u);  // rate
  EXPECT_EQ(le32(bytes, 28), 44100u * 4);
  EXPECT_EQ(le16(bytes, 32), 4);
  EXPECT_EQ(le16(bytes, 34), 16);
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(le32(bytes, 40), 4040u);

  std::vector<uint8_t> expected(reinterpret_cast<const uint8_t*>(samples.data()),
                                reinterpret_cast<const uint8_t*>(samples.data()) + 4000);
  expected.resize(4040, 0);
  EXPECT_EQ(decodeWithFfmpeg(path, "s16le"), expected);
}

TEST_F(WavFileWriterTest, FloatAndSurroundUseTheirTags) {
  int error = 0;
  {
    auto writer = WavFileWriter::create(path, {true, 48000, 2, 32, 32, 0x3}, error);
    ASSERT_TRUE(writer);
    const float samples[] = {0.5f, -0.25f, 0.125f, 1.0f};
    ASSERT_TRUE(writer->append(samples, sizeof samples, error));
    ASSERT_TRUE(writer->flush(error));
    const auto bytes = readFile(path);
    EXPECT_EQ(le16(bytes, 20), 3);  // IEEE float
    EXPECT_EQ(decodeWithFfmpeg(path, "f32le"),
              std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(samples),
                                   reinterpret_cast<const uint8_t*>(samples) + sizeof samples));
  }
  {
    auto writer = WavFileWriter::create(path, {true, 48000, 6, 32, 32, 0x3F}, error);
    ASSERT_TRUE(writer);
    std::vector<float> samples(6 * 100, 0.25f);
    ASSERT_TRUE(writer->append(samples.data(), samples.size() * 4, error));
    ASSERT_TRUE(writer->flush(error));
    const auto bytes = readFile(path);
    EXPECT_EQ(le32(bytes, 16), 40u);
    EXPECT_EQ(le16(bytes, 20), 0xFFFE);  // extensible
    EXPECT_EQ(le16(bytes, 36), 22);      // extension size
    EXPECT_EQ(le32(bytes, 40), 0x3Fu);   // speakers
    EXPECT_EQ(le16(bytes, 44), 3);       // float sub-format
    EXPECT_EQ(std::string(bytes.begin() + 60, bytes.begin() + 64), "data");
    EXPECT_EQ(decodeWithFfmpeg(path, "f32le").size(), samples.size() * 4);
  }
}

// The header's sizes are written when the refresh interval has passed, not
// with every block: read at any moment (as after the process was killed),
// the file is a valid WAV holding what the header last counted; on close it
// counts every frame.
TEST_F(WavFileWriterTest, SizesFollowOnTheIntervalAndAtCloseAndTheFileIsAlwaysValid) {
  constexpr int64_t kInterval = 1000;
  test::TestClock clock;
  clock.freeze();
  int error = 0;
  auto writer = WavFileWriter::create(path, {false, 8000, 1, 16, 16, 0x4}, error, clock, kInterval);
  ASSERT_TRUE(writer);
  std::vector<int16_t> block(100);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(1000 + i);
  const auto dataSize = [this] { return le32(readFile(path), 40); };
  const auto riffMatchesData = [this] {
    const auto bytes = readFile(path);
    return le32(bytes, 4) == 36 + le32(bytes, 40);
  };

  const struct {
    int64_t advance;
    uint32_t sizedBytes;  // what the header counts after the append
  } steps[] = {
      {0, 0},      // within the interval: the header still says empty
      {999, 0},    // still within it
      {1, 600},    // the interval has passed: all three blocks counted
      {500, 600},  // within the next interval
      {kInterval, 1000},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.advance);
    clock.advance(std::chrono::nanoseconds(step.advance));
    ASSERT_TRUE(writer->append(block.data(), block.size() * 2, error));
    EXPECT_EQ(dataSize(), step.sizedBytes);
    EXPECT_TRUE(riffMatchesData());
    // What a reader finds now is a WAV of exactly the counted samples (a
    // data size of 0 is read as "to the end of the file").
    if (step.sizedBytes > 0) {
      EXPECT_EQ(decodeWithFfmpeg(path, "s16le").size(), step.sizedBytes);
    }
  }
  ASSERT_TRUE(writer->append(block.data(), block.size() * 2, error));
  writer.reset();
  EXPECT_EQ(dataSize(), 1200u);
  EXPECT_TRUE(riffMatchesData());
  const std::vector<uint8_t> decoded = decodeWithFfmpeg(path, "s16le");
  ASSERT_EQ(decoded.size(), 1200u);
  EXPECT_EQ(std::memcmp(decoded.data() + 1000, block.data(), 200), 0);
}

// Blocks are gathered into large writes: whatever the block sizes, the
// silence between them and the refreshes that write out a gathering early,
// the file holds every byte in order, and after each refresh the header
// counts exactly what the file holds.
TEST_F(WavFileWriterTest, GatheredWritesKeepEveryByteInOrderAcrossTheirBoundaries) {
  constexpr int64_t kInterval = 1000;
  const struct {
    const char* name;
    std::vector<size_t> blockFrames;  // stereo 16-bit frames per append, in turn
    size_t refreshEvery;              // appends between refreshes; 0: never
  } cases[] = {
      {"device blocks", {1920}, 0},
      {"odd sizes", {1, 4093, 7, 65537, 3}, 0},
      {"blocks larger than a gathering", {70000, 5}, 0},
      {"refreshed mid-gathering", {1000, 333}, 17},
      {"refreshed at every block", {30011}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestClock clock;
    clock.freeze();
    int error = 0;
    auto writer = makeTimedWriter(clock, kInterval);
    ASSERT_TRUE(writer);
    std::vector<uint8_t> expected;
    uint32_t value = 1;
    for (size_t append = 0; expected.size() < 900'000; ++append) {
      // The interval passes just before this append.
      const bool refresh = c.refreshEvery != 0 && append % c.refreshEvery == 0;
      if (refresh) clock.advance(std::chrono::nanoseconds(kInterval));
      if (append % 7 == 6) {
        // Silence between blocks, as the device plays when it is starved.
        ASSERT_TRUE(writer->appendSilence(300, error));
        expected.insert(expected.end(), 300 * 4, 0);
      } else {
        const size_t frames = c.blockFrames[append % c.blockFrames.size()];
        std::vector<uint8_t> block(frames * 4);
        for (uint8_t& byte : block) {
          value = value * 1103515245u + 12345u;
          byte = static_cast<uint8_t>(value >> 16);
        }
        ASSERT_TRUE(writer->append(block.data(), block.size(), error));
        expected.insert(expected.end(), block.begin(), block.end());
      }
      if (refresh) {
        const std::vector<uint8_t> file = readFile(path);
        ASSERT_EQ(file.size(), 44 + expected.size());
        EXPECT_EQ(le32(file, 40), expected.size());
        EXPECT_EQ(le32(file, 4), 36 + expected.size());
      }
    }
    writer.reset();
    expectFileHolds(expected);
  }
}

// Samples written in place into a reservation reach the file as appended
// ones do: in order across the gatherings' boundaries, only what is
// committed, silence when asked, and unmoved by a flush while the
// reservation is open.
TEST_F(WavFileWriterTest, ReservedRoomCommitsLikeAnAppend) {
  constexpr int64_t kInterval = 1000;
  const struct {
    const char* name;
    size_t reserveFrames;  // stereo 16-bit frames per reservation
    size_t commitFrames;   // of which this many are committed
    bool flushWhileOpen;
    bool silent;
  } cases[] = {
      {"device blocks", 1920, 1920, false, false},
      {"odd blocks across boundaries", 4093, 4093, false, false},
      {"partly committed", 4800, 1733, false, false},
      {"nothing committed", 960, 0, false, false},
      {"flushed while open", 3001, 2999, true, false},
      {"larger than a gathering", 70001, 70001, false, false},
      {"larger and flushed while open", 70001, 69000, true, false},
      {"silent", 1920, 1920, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestClock clock;
    clock.freeze();
    int error = 0;
    auto writer = makeTimedWriter(clock, kInterval);
    ASSERT_TRUE(writer);
    std::vector<uint8_t> expected;
    uint32_t value = 7;
    for (size_t block = 0; block < 12 || expected.size() < 900'000; ++block) {
      if (block % 5 == 4) {
        // Appended blocks in between, as another stream's would be.
        const std::vector<uint8_t> other(1000 * 4, static_cast<uint8_t>(block));
        ASSERT_TRUE(writer->append(other.data(), other.size(), error));
        expected.insert(expected.end(), other.begin(), other.end());
        continue;
      }
      uint8_t* room = writer->reserve(c.reserveFrames * 4);
      ASSERT_NE(room, nullptr);
      for (size_t i = 0; i < c.reserveFrames * 4; ++i) {
        value = value * 1103515245u + 12345u;
        room[i] = static_cast<uint8_t>(value >> 16);
      }
      if (c.silent) {
        expected.insert(expected.end(), c.commitFrames * 4, 0);
      } else {
        expected.insert(expected.end(), room, room + c.commitFrames * 4);
      }
      if (c.flushWhileOpen) {
        ASSERT_TRUE(writer->flush(error));
        ASSERT_EQ(std::filesystem::file_size(path), 44 + expected.size() - c.commitFrames * 4);
      }
      if (block % 3 == 0) clock.advance(std::chrono::nanoseconds(kInterval));
      ASSERT_TRUE(writer->commit(c.commitFrames * 4, c.silent, error));
    }
    // A commit without a reservation appends nothing.
    EXPECT_FALSE(writer->commit(4, false, error));
    EXPECT_EQ(error, EINVAL);
    writer.reset();
    expectFileHolds(expected);
  }
}

TEST_F(WavFileWriterTest, RefusesWhatAWavFileCannotHoldOrAPathThatCannotBeWritten) {
  int error = 0;
  EXPECT_FALSE(WavFileWriter::create(path, {false, 48000, 2, 12, 12, 0x3}, error));
  EXPECT_EQ(error, EINVAL);
  EXPECT_FALSE(WavFileWriter::create(path, {true, 0, 2, 32, 32, 0x3}, error));
  EXPECT_FALSE(
      WavFileWriter::create("/nonexistent-dir/x.wav", {false, 48000, 2, 16, 16, 0x3}, error));
  EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace plenkor
