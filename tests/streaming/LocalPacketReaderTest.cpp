// The local file reader and controller on their own: seeking in an open file,
// and what a reader that has not opened its file answers.
#include "support/LocalTracksFixture.h"

#include "core/Log.h"
#include "decode/Packet.h"
#include "formats/TrackManifest.h"
#include "streaming/LocalManifest.h"
#include "streaming/LocalPacketReader.h"
#include "streaming/LocalPrebufferController.h"
#include "streaming/PacketReader.h"
#include "support/LogCapture.h"
#include "tracks/PacketDecoder.h"
#include "tracks/PacketTrackDecoder.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace plenkor {
namespace test {
namespace {

using LocalPacketReaderTest = LocalTracksFixture;

TEST_F(LocalPacketReaderTest, SeekingPastTheEndLandsOnTheDurationAndSeekingBackReadsAgain) {
  constexpr int kRate = 44100;
  const std::string path = mMedia.makeTone("tone.m4a", kRate, 2.5);
  ASSERT_FALSE(path.empty());
  std::shared_ptr<BuildOutcome> outcome = build(TrackURI(fileUri(path)));
  ASSERT_EQ(outcome->successes, 1);
  const int64_t duration = outcome->durationAtSuccessMs;
  ASSERT_EQ(duration, 2500);

  LogCapture log;
  std::vector<int64_t> finished;
  onMain([&] {
    const std::shared_ptr<PacketReader> reader = readerOf(outcome->track);
    boost::signals2::scoped_connection connection = reader->mSeekFinishedSignal.connect(
        [&](int64_t position) { finished.push_back(position); });
    bool changed = true;
    EXPECT_TRUE(reader->seek(duration + 10000, true, changed));
    EXPECT_FALSE(changed);
    EXPECT_EQ(reader->getPosition(), duration);
    EXPECT_TRUE(reader->isAtLastPacket());
    EXPECT_FALSE(reader->readPacket());

    // Without a request for notification the seek settles silently. The
    // reader stands on the packet that holds the target.
    EXPECT_TRUE(reader->seek(1000, false, changed));
    EXPECT_FALSE(reader->isAtLastPacket());
    EXPECT_EQ(reader->getPosition(), 1000);
    const std::shared_ptr<Packet> landed = reader->readPacket();
    ASSERT_TRUE(landed);
    EXPECT_LE(landed->getTimestampMs(), 1000);
    EXPECT_GT(landed->getTimestampMs(), 1000 - 1024 * 1000 / kRate - 1);
    EXPECT_TRUE(reader->seekCutOfLastPacket().has_value());
    EXPECT_TRUE(reader->readPacket());
    EXPECT_FALSE(reader->seekCutOfLastPacket().has_value());

    EXPECT_TRUE(reader->seek(1000, true, changed));
  });
  // Where it was asked to, not where the packet holding it starts.
  EXPECT_EQ(finished, (std::vector<int64_t>{duration, 1000}));
  const std::vector<CapturedRecord> ended =
      log.containing("FFmpeg has reached the end of the audio stream.");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, PlayerLogLevel::Debug);

  // From the target on, the rest of the track decodes to its end, to the sample.
  EXPECT_EQ(decodeAll(outcome->track), static_cast<int64_t>(2.5 * kRate) - kRate);
  release(outcome);
}

// Whatever the container and codec, and wherever FFmpeg's own seek lands, a
// seek leaves exactly the samples from the target on: from the start, inside
// the first packet, in the middle and inside the last packet.
TEST_F(LocalPacketReaderTest, ASeekLeavesExactlyTheSamplesFromTheTarget) {
  constexpr int kRate = 48000;
  for (const char* name : {"exact.m4a", "exact.flac", "exact.mp3", "exact.opus"}) {
    const std::string path = mMedia.makeTone(name, kRate, 2.5);
    ASSERT_FALSE(path.empty()) << name;
    for (const int64_t target : {int64_t{0}, int64_t{10}, int64_t{1234}, int64_t{2495}}) {
      SCOPED_TRACE(std::string(name) + " to " + std::to_string(target) + " ms");
      std::shared_ptr<BuildOutcome> outcome = build(TrackURI(fileUri(path)));
      ASSERT_EQ(outcome->successes, 1);
      std::vector<int64_t> finished;
      onMain([&] {
        const std::shared_ptr<PacketReader> reader = readerOf(outcome->track);
        boost::signals2::scoped_connection connection = reader->mSeekFinishedSignal.connect(
            [&](int64_t position) { finished.push_back(position); });
        const auto decoder =
            std::dynamic_pointer_cast<PacketTrackDecoder>(outcome->track->getPacketDecoder());
        ASSERT_TRUE(decoder);
        bool changed = false;
        EXPECT_TRUE(decoder->getPacketDecoder().seek(target, true, changed));
      });
      EXPECT_EQ(finished, std::vector<int64_t>{target});
      EXPECT_EQ(decodeAll(outcome->track), int64_t{kRate} * 5 / 2 - target * kRate / 1000);
      release(outcome);
    }
  }
}

// For the prefetcher's budget an open local track holds all of itself,
// though its buffer holds nothing, and it keeps its file open.
TEST_F(LocalPacketReaderTest, AnOpenTrackCountsItsWholeDurationAsPrefetched) {
  const std::string path = mMedia.makeTone("whole.flac", 44100, 2.5);
  ASSERT_FALSE(path.empty());
  std::shared_ptr<BuildOutcome> outcome = build(TrackURI(fileUri(path)));
  ASSERT_EQ(outcome->successes, 1);
  ASSERT_TRUE(outcome->controller);
  onMain([&] {
    EXPECT_EQ(outcome->controller->getBufferedDurationMs(), 0);
    EXPECT_EQ(outcome->controller->getPrefetchedDurationMs(), 2500);
    EXPECT_TRUE(outcome->controller->holdsWholeSourceOpen());
  });
  release(outcome);
}

TEST_F(LocalPacketReaderTest, BeforeItsFileIsOpenTheReaderHasNothingToGive) {
  onMain([&] {
    const TrackURI uri(fileUri(mMedia.folder().string() + "/never opened.flac"));
    auto manifest = std::make_shared<LocalManifest>(uri.getURI());
    auto controller = std::make_shared<LocalPrebufferController>(uri, manifest);
    LocalPacketReader reader(manifest, controller, 0);

    bool changed = true;
    EXPECT_FALSE(reader.seek(1000, true, changed));
    EXPECT_FALSE(reader.readPacket());
    EXPECT_FALSE(reader.getCurrentCodecContext());
    EXPECT_EQ(reader.getBufferedEndTime(), 0);
    EXPECT_EQ(reader.getDuration(), 0);

    EXPECT_FALSE(manifest->createFetcher(uri.getURI(), nullptr, nullptr));
    EXPECT_EQ(controller->getBufferedDurationMs(), 0);
    EXPECT_TRUE(controller->isBufferedToEnd());
    Fragment::Ptr fragment;
    try {
      controller->getFragment(0, fragment);
      ADD_FAILURE() << "getFragment answered";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "LocalPrebufferController should never call getFragment");
    }
  });
}

}  // namespace
}  // namespace test
}  // namespace plenkor
