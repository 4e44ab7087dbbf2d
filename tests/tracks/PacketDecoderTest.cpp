#include "tracks/PacketDecoder.h"

#include "decode/EqualizerCommandUtil.h"
#include "decode/Filter.h"
#include "streaming/PacketReader.h"
#include "support/DecodeMedia.h"
#include "support/DispatcherFixture.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"
#include "support/ReaderHarness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace {

using test::DecodeMedia;

constexpr int64_t kSourceSamples = 220500;

AudioDriver::AudioFormat deviceFormat(uint64_t rate, int32_t sampleFormat) {
  AudioDriver::AudioFormat format;
  format.sampleRate = rate;
  format.channelLayout = AV_CH_LAYOUT_STEREO;
  format.sampleFormat = sampleFormat;
  format.channelCount = 2;
  return format;
}

class PacketDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sMedia = new DecodeMedia();
    sPath = sMedia->makeFragmentedAac("tone.mp4", kSourceSamples);
  }
  static void TearDownTestSuite() {
    delete sMedia;
    sMedia = nullptr;
  }

  void SetUp() override { Log::instance().setLogLevel(PlayerLogLevel::Info); }

  // Builds the track, buffers fragments (all, or the given ones) and loads
  // the first.
  void open(const std::string& uri, const std::shared_ptr<GaplessInfo>& info,
            std::vector<Fragment::Ptr> fragments = {}) {
    track = test::buildTrack(sPath, uri, info);
    ASSERT_FALSE(track.fragments.empty());
    if (fragments.empty()) fragments = track.fragments;
    controller = std::make_shared<test::HarnessController>(TrackURI(uri), track.manifest);
    for (const auto& fragment : fragments) controller->bufferQuietly(fragment);
    reader = std::make_shared<PacketReader>(track.manifest, controller, 0);
    decoder = std::make_unique<PacketDecoder>(reader);
    decoder->mDecoderFailureSignal.connect(
        [this](const Error& error) { failures.push_back(error); });
    Error result(Error::kUnknown);
    reader->loadFirstFragment(
        [&result](const Error& error, const TrackComponentFetchResults&) { result = error; });
    ASSERT_EQ(result.getCode(), Error::kNoError);
  }

  // Decodes and filters the whole track; the sizes of the filtered frames.
  std::vector<int> decodeAndFilter(Filter& filter) {
    std::vector<int> sizes;
    FFmpegUtil::FramePtr decoded(av_frame_alloc());
    FFmpegUtil::FramePtr filtered(av_frame_alloc());
    auto pull = [&] {
      while (filter.getFrame(filtered.get())) {
        sizes.push_back(filtered->nb_samples);
        lastFormat = filtered->format;
        lastRate = filtered->sample_rate;
        av_frame_unref(filtered.get());
      }
    };
    while (decoder->decode(decoded.get())) {
      EXPECT_TRUE(filter.addFrame(decoded.get()));
      pull();
    }
    EXPECT_TRUE(filter.flush());
    pull();
    EXPECT_TRUE(filter.reachedEndOfStream());
    return sizes;
  }

  static DecodeMedia* sMedia;
  static std::string sPath;
  // The reader and its controller belong to the main pool; the test's thread
  // plays it, calling them directly.
  test::PoolRole mainThread{Dispatcher::kMainThread};
  LogLevelGuard levelGuard;
  test::BuiltTrack track;
  std::shared_ptr<test::HarnessController> controller;
  std::shared_ptr<PacketReader> reader;
  std::unique_ptr<PacketDecoder> decoder;
  std::vector<Error> failures;
  int lastFormat = -1;
  int lastRate = 0;
};

DecodeMedia* PacketDecoderTest::sMedia = nullptr;
std::string PacketDecoderTest::sPath;

TEST_F(PacketDecoderTest, WholeGaplessTrackGivesExactlyTheSourceSamples) {
  auto info = std::make_shared<GaplessInfo>();
  info->sourceSampleCount = kSourceSamples;
  open("zeln_dash://track.invalid/song", info);
  const auto decodedFormat =
      AudioDriver::AudioFormat::fromCodecContext(*decoder->getCodecContext());
  decoder->setOutputFormat(decodedFormat);
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  filter.reinitialize(decodedFormat, std::nullopt);
  const std::vector<int> sizes = decodeAndFilter(filter);
  int64_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    total += sizes[i];
    if (i + 1 < sizes.size()) {
      EXPECT_EQ(sizes[i], 1024) << i;
    }
  }
  EXPECT_EQ(total, kSourceSamples);
  EXPECT_TRUE(failures.empty());
}

TEST_F(PacketDecoderTest, AacAt44100IntoA48000FloatDeviceGivesFixedSizeFrames) {
  open("zeln_dash://track.invalid/song", nullptr);
  const auto device = deviceFormat(48000, AV_SAMPLE_FMT_FLT);
  Filter filter(Filter::kAllStages, EqualizerCommandUtil::defaultSettings(0), 0, 0);
  filter.reinitialize(device, std::nullopt);
  decoder->setOutputFormat(device);
  const std::vector<int> sizes = decodeAndFilter(filter);
  ASSERT_GT(sizes.size(), 200u);
  int64_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    total += sizes[i];
    if (i + 1 < sizes.size()) {
      EXPECT_EQ(sizes[i], 1114) << i;
    }
  }
  EXPECT_LE(sizes.back(), 1114);
  EXPECT_EQ(lastFormat, AV_SAMPLE_FMT_FLT);
  EXPECT_EQ(lastRate, 48000);
  // About 5 s of audio plus the encoder's lead-in, at the new rate.
  EXPECT_NEAR(static_cast<double>(total), (kSourceSamples + 1024) * 48000.0 / 44100.0, 1200);
}

TEST_F(PacketDecoderTest, FramesLeaveInTheDecodedFormatUntilATargetDiffers) {
  open("zeln_dash://track.invalid/song", nullptr);
  FFmpegUtil::FramePtr frame(av_frame_alloc());
  ASSERT_TRUE(decoder->decode(frame.get()));
  const int decodedFormat = frame->format;
  EXPECT_EQ(frame->sample_rate, 44100);

  decoder->setOutputFormat(deviceFormat(48000, AV_SAMPLE_FMT_S16));
  ASSERT_TRUE(decoder->decode(frame.get()));
  EXPECT_EQ(frame->format, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(frame->sample_rate, 48000);

  // Back to the decoded format: frames pass unconverted again.
  decoder->setOutputFormat(AudioDriver::AudioFormat::fromCodecContext(*decoder->getCodecContext()));
  ASSERT_TRUE(decoder->decode(frame.get()));
  EXPECT_EQ(frame->format, decodedFormat);
  EXPECT_EQ(frame->sample_rate, 44100);
}

// A packet the decoder refuses is passed over, told once with the audio it
// held (as the fragment is left: more of it may be refused), and the packets
// after it in the same fragment decode: a fragment may be far longer than
// its bad stretch.
TEST_F(PacketDecoderTest, ARefusedPacketIsPassedOverAndThePacketsAfterItDecode) {
  track = test::buildTrack(sPath, "zeln_dash://track.invalid/song", nullptr);
  ASSERT_GT(track.fragments.size(), 1u);
  // A copy of fragment 0 with a packet of noise in front of its packets.
  const Fragment::Ptr original = track.fragments[0];
  Fragment::Ptr noisy =
      Fragment::create(original->getCodecContext(), 0, 0, 2, Error(Error::kNoError));
  std::shared_ptr<AVPacket> noise(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
  ASSERT_EQ(av_new_packet(noise.get(), 64), 0);
  for (int i = 0; i < 64; ++i) noise->data[i] = static_cast<uint8_t>(0xFF - i * 7);
  noise->pts = 0;
  noisy->addPacket(0, noise);
  for (const auto& packet : original->getPackets()) {
    noisy->addPacket(packet->getTimestampMs(), test::clonePacket(*packet->getAVPacket()));
  }
  std::vector<Fragment::Ptr> fragments = {noisy};
  fragments.insert(fragments.end(), track.fragments.begin() + 1, track.fragments.end());
  open("zeln_dash://track.invalid/song", nullptr, fragments);

  LogCapture log;
  FFmpegUtil::FramePtr frame(av_frame_alloc());
  EXPECT_TRUE(decoder->decode(frame.get()));
  EXPECT_GT(frame->nb_samples, 0);
  const int64_t firstStart = original->getPackets().front()->getAVPacket()->pts;
  EXPECT_EQ(frame->pts, firstStart) << "good audio after the refused packet was passed over";
  EXPECT_TRUE(log.containing("Skipped fragment #0 ").empty()) << "told before fragment 0 ends";
  for (int frames = 0; frames < 1000 && log.containing("Skipped fragment #").empty(); ++frames) {
    ASSERT_TRUE(decoder->decode(frame.get())) << frames;
  }
  // The noise carries no duration: one codec frame, 1024 samples at 44.1 kHz.
  EXPECT_EQ(log.containing("Skipped fragment #").size(), 1u);
  EXPECT_EQ(log.containing("Skipped fragment #0 ").size(), 1u);
  EXPECT_EQ(log.containing(", 23 ms of audio").size(), 1u);
  EXPECT_TRUE(failures.empty());
}

// Every packet refused as invalid data (as after decryption with a wrong
// key), in a track of one fragment: there is nothing to play on with, and
// the track fails once instead of waiting at its end.
TEST_F(PacketDecoderTest, ATrackNoneOfWhosePacketsDecodesFailsOnce) {
  const std::string uri = "zeln_dash://track.invalid/noise";
  track = test::buildTrack(sPath, uri, nullptr);
  ASSERT_FALSE(track.fragments.empty());
  const Fragment::Ptr original = track.fragments[0];
  Fragment::Ptr noisy =
      Fragment::create(original->getCodecContext(), 0, 0, 2, Error(Error::kNoError));
  for (const auto& packet : original->getPackets()) {
    std::shared_ptr<AVPacket> noise = test::clonePacket(*packet->getAVPacket());
    ASSERT_EQ(av_packet_make_writable(noise.get()), 0);
    for (int i = 0; i < noise->size; ++i) noise->data[i] = static_cast<uint8_t>(0xFF - i * 7);
    noisy->addPacket(packet->getTimestampMs(), noise);
  }
  // A track of that one fragment.
  track.manifest->setFragmentCount(1);
  controller = std::make_shared<test::HarnessController>(TrackURI(uri), track.manifest);
  controller->bufferQuietly(noisy);
  reader = std::make_shared<PacketReader>(track.manifest, controller, 0);
  decoder = std::make_unique<PacketDecoder>(reader);
  decoder->mDecoderFailureSignal.connect([this](const Error& error) { failures.push_back(error); });
  Error first(Error::kUnknown);
  reader->loadFirstFragment(
      [&first](const Error& error, const TrackComponentFetchResults&) { first = error; });
  ASSERT_EQ(first.getCode(), Error::kNoError);

  LogCapture log;
  FFmpegUtil::FramePtr frame(av_frame_alloc());
  EXPECT_FALSE(decoder->decode(frame.get()));
  EXPECT_FALSE(decoder->decode(frame.get()));
  EXPECT_EQ(log.containing("No packet of the track could be decoded").size(), 1u);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].getCode(), Error::kDecodeFailed);
}

// Whatever the decoder's reason, refused fragments are bad segments; with
// every one refused the run reaches its limit (or the track's end) and the
// track fails, once.
TEST_F(PacketDecoderTest, ADecoderThatRefusesEveryPacketRaisesTheFailureOnce) {
  track = test::buildTrack(sPath, "zeln_dash://track.invalid/song", nullptr);
  ASSERT_FALSE(track.fragments.empty());
  // A context that was never opened refuses every packet with EINVAL.
  std::shared_ptr<AVCodecContext> closed(avcodec_alloc_context3(nullptr),
                                         FFmpegUtil::CodecContextDeleter());
  std::vector<Fragment::Ptr> broken;
  for (const Fragment::Ptr& fragment : track.fragments) {
    broken.push_back(Fragment::create(closed, fragment->getIndex(), 0, 2, Error(Error::kNoError)));
    for (const auto& packet : fragment->getPackets()) {
      broken.back()->addPacket(packet->getTimestampMs(), test::clonePacket(*packet->getAVPacket()));
    }
  }
  open("zeln_dash://track.invalid/song", nullptr, broken);
  LogCapture log;
  FFmpegUtil::FramePtr frame(av_frame_alloc());
  EXPECT_FALSE(decoder->decode(frame.get()));
  EXPECT_FALSE(decoder->decode(frame.get()));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].getCode(), Error::kDecodeFailed);
  // Told once: by the run's limit, or at the track's end with nothing decoded.
  EXPECT_EQ(log.containing("FFmpeg failed to decode frame with code: ").size() +
                log.containing("No packet of the track could be decoded").size(),
            1u);
}

TEST_F(PacketDecoderTest, AudioAttributesAreReportedWhenTheyChange) {
  open("zeln_downloaded://track.invalid/song", nullptr);
  track.manifest->addVariant(TrackManifest::Variant(256000, 96000, "flac", 9));
  std::vector<AudioAttributes> reported;
  decoder->connectAudioAttributesChanged(
      [&reported](const AudioAttributes& attributes) { reported.push_back(attributes); });
  FFmpegUtil::FramePtr frame(av_frame_alloc());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(decoder->decode(frame.get()));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].sampleRate, 44100);
  EXPECT_EQ(reported[0].bitrate, decoder->getBitrate());
  EXPECT_GT(reported[0].bitrate, 0);
  EXPECT_EQ(reported[0].bestAvailableBitDepth, 24);
  EXPECT_EQ(reported[0].bestAvailableSampleRate, 96000);
  EXPECT_EQ(static_cast<int>(reported[0].bestAvailableAudioQuality), 9);
  EXPECT_EQ(static_cast<int>(reported[0].audioQuality), 2);
  EXPECT_TRUE(reported[0].downloadedTrack);
}

TEST_F(PacketDecoderTest, SeekAndQueriesGoToTheReader) {
  open("zeln_dash://track.invalid/song", nullptr);
  EXPECT_EQ(decoder->getDuration(), reader->getDuration());
  bool fragmentChanged = false;
  const int64_t target = track.fragments[2]->getPackets()[3]->getTimestampMs();
  EXPECT_TRUE(decoder->seek(target, false, fragmentChanged));
  EXPECT_TRUE(fragmentChanged);
  EXPECT_EQ(decoder->getPosition(), target);
  EXPECT_FALSE(decoder->isAtLastPacket());
  EXPECT_EQ(decoder->getPacketReader(), reader);
}

}  // namespace
}  // namespace plenkor
