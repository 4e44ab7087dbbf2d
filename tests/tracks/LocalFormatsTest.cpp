// Every kind of local file the engine meets, from the track factory to PCM:
// the duration known at success, every packet handed out once and in file
// order, and as many decoded samples as the tone that was encoded.
#include "support/LocalTracksFixture.h"

#include "decode/Packet.h"
#include "streaming/PacketReader.h"

#include <gtest/gtest.h>

#include <ostream>

extern "C" {
#include <libavcodec/packet.h>
}

namespace plenkor {
namespace test {
namespace {

struct FormatCase {
  const char* label;
  const char* file;
  int sampleRate;
  std::vector<std::string> extra;  // ffmpeg arguments after the tone
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.label; }

constexpr double kSeconds = 2.5;

class LocalFormatsTest : public LocalTracksFixture,
                         public ::testing::WithParamInterface<FormatCase> {
 protected:
  void SetUp() override {
    LocalTracksFixture::SetUp();
    mPath = mMedia.makeTone(GetParam().file, GetParam().sampleRate, kSeconds, GetParam().extra);
    ASSERT_FALSE(mPath.empty());
  }

  std::string mPath;
};

TEST_P(LocalFormatsTest, DecodesEveryEncodedSample) {
  std::shared_ptr<BuildOutcome> outcome = build(TrackURI(fileUri(mPath)));
  ASSERT_EQ(outcome->successes, 1);
  EXPECT_TRUE(outcome->failures.empty());
  EXPECT_EQ(outcome->durationAtSuccessMs, ffprobeDurationMs(mPath));

  const int64_t encoded = static_cast<int64_t>(kSeconds * GetParam().sampleRate);
  const int64_t decoded = decodeAll(outcome->track);
  EXPECT_EQ(decoded, ffprobeSampleCount(mPath));
  EXPECT_EQ(decoded, encoded);
  onMain([&] { EXPECT_TRUE(outcome->track->isAtLastPacket()); });
  release(outcome);
}

TEST_P(LocalFormatsTest, HandsOutEveryPacketOnceInFileOrder) {
  std::shared_ptr<BuildOutcome> outcome = build(TrackURI(fileUri(mPath)));
  ASSERT_EQ(outcome->successes, 1);
  std::vector<int64_t> pts;
  onMain([&] {
    const std::shared_ptr<PacketReader> reader = readerOf(outcome->track);
    while (std::shared_ptr<Packet> packet = reader->readPacket()) {
      pts.push_back(packet->getAVPacket()->pts);
      EXPECT_EQ(reader->getPosition(), packet->getTimestampMs());
    }
    EXPECT_TRUE(reader->isAtLastPacket());
    EXPECT_FALSE(reader->readPacket());
  });
  EXPECT_EQ(pts, ffprobePacketPts(mPath));
  release(outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LocalFormatsTest,
    ::testing::Values(FormatCase{"FLAC", "tone.flac", 44100, {}},
                      FormatCase{"MP3", "tone.mp3", 44100, {}},
                      FormatCase{"WAV", "tone.wav", 44100, {}},
                      FormatCase{"OggOpus", "tone.opus", 48000, {}},
                      FormatCase{"M4A", "tone.m4a", 44100, {}},
                      // Matroska gives the stream no duration, only the container.
                      FormatCase{"MatroskaFlac", "tone.mka", 44100, {"-c:a", "flac"}},
                      // The audio is not the first stream.
                      FormatCase{"Mp4VideoFirst",
                                 "tone.mp4",
                                 44100,
                                 {"-f", "lavfi", "-i", "color=c=black:s=64x64:d=2.5", "-map", "1:v",
                                  "-map", "0:a", "-c:v", "mpeg4"}}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace test
}  // namespace plenkor
