#include "decode/FragmentBuilder.h"

#include "decode/GaplessInfo.h"
#include "decode/IOContextBuffer.h"
#include "support/DecodeMedia.h"
#include "support/LogCapture.h"
#include "support/LogLevelGuard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/intreadwrite.h>
}

namespace plenkor {
namespace {

using test::DecodeMedia;

constexpr int64_t kSourceSamples = 220500;  // 5 s at 44100 Hz

FragmentLocator requestFor(int32_t index) {
  FragmentLocator request(URI("https://media.invalid/track/" + std::to_string(index) + ".m4s"),
                          URI("zeln_dash://track.invalid/song"));
  request.index = static_cast<uint32_t>(index);
  request.representationIndex = 1;
  request.quality = 3;
  return request;
}

std::shared_ptr<GaplessInfo> gapless(uint32_t encoderDelay, uint64_t sourceSamples) {
  auto info = std::make_shared<GaplessInfo>();
  info->encoderDelaySampleCount = encoderDelay;
  info->sourceSampleCount = sourceSamples;
  return info;
}

// The start skip and end discard the packet asks the decoder for.
std::pair<uint32_t, uint32_t> trimOf(const AVPacket& packet) {
  size_t size = 0;
  const uint8_t* side = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
  if (side == nullptr || size < 10) return {0, 0};
  return {AV_RL32(side), AV_RL32(side + 4)};
}

// Decodes every packet of the fragments in order with their codec context and
// counts the samples per channel that come out.
int64_t decodedSamples(const std::vector<Fragment::Ptr>& fragments) {
  int64_t total = 0;
  AVCodecContext* context = nullptr;
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(),
                                                     [](AVFrame* f) { av_frame_free(&f); });
  auto drain = [&] {
    while (avcodec_receive_frame(context, frame.get()) >= 0) {
      total += frame->nb_samples;
      av_frame_unref(frame.get());
    }
  };
  for (const auto& fragment : fragments) {
    context = fragment->getCodecContext().get();
    for (const auto& packet : fragment->getPackets()) {
      EXPECT_GE(avcodec_send_packet(context, packet->getAVPacket().get()), 0);
      drain();
    }
  }
  if (context != nullptr) {
    avcodec_send_packet(context, nullptr);
    drain();
    avcodec_flush_buffers(context);
  }
  return total;
}

class FragmentBuilderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sMedia = new DecodeMedia();
    sFragmented = sMedia->makeFragmentedAac("tone.mp4", kSourceSamples);
    sWhole = sMedia->make("tone.m4a", test::joinArgs({test::sineInput(44100, kSourceSamples),
                                                      {"-c:a", "aac", "-b:a", "128k"}}));
    // As a DASH packager writes it: the edit list starts the timeline at the
    // encoder's lead-in, one frame before zero.
    sFragmented48k =
        sMedia->make("tone-48k.mp4", test::joinArgs({test::sineInput(48000, kSourceSamples),
                                                     {"-c:a", "aac", "-b:a", "128k", "-movflags",
                                                      "+empty_moov+default_base_moof+frag_keyframe",
                                                      "-frag_duration", "1000000"}}));
    sFragmentedWithEditList = sMedia->make(
        "tone-edit.mp4", test::joinArgs({test::sineInput(44100, kSourceSamples),
                                         {"-c:a", "aac", "-b:a", "128k", "-movflags",
                                          "+empty_moov+default_base_moof+frag_keyframe+delay_moov",
                                          "-frag_duration", "1000000"}}));
  }
  static void TearDownTestSuite() {
    delete sMedia;
    sMedia = nullptr;
  }

  std::vector<Fragment::Ptr> buildAll(FragmentBuilder& builder,
                                      const std::shared_ptr<GaplessInfo>& info) {
    const test::FragmentedMp4 parts = test::splitFragmentedMp4(test::readFileBytes(sFragmented));
    std::vector<Fragment::Ptr> fragments;
    for (size_t i = 0; i < parts.fragments.size(); ++i) {
      Fragment::Ptr fragment = builder.parseFragment(parts.init + parts.fragments[i],
                                                     requestFor(static_cast<int32_t>(i)), info);
      EXPECT_TRUE(fragment) << i;
      if (!fragment) break;
      EXPECT_FALSE(fragment->getError().isError()) << i;
      fragments.push_back(fragment);
    }
    return fragments;
  }

  static DecodeMedia* sMedia;
  static std::string sFragmented;
  static std::string sWhole;
  static std::string sFragmentedWithEditList;
  static std::string sFragmented48k;
  LogLevelGuard levelGuard;
};

DecodeMedia* FragmentBuilderTest::sMedia = nullptr;
std::string FragmentBuilderTest::sFragmented;
std::string FragmentBuilderTest::sWhole;
std::string FragmentBuilderTest::sFragmentedWithEditList;
std::string FragmentBuilderTest::sFragmented48k;

TEST_F(FragmentBuilderTest, FragmentedMp4PacketTimesAgreeWithFfprobe) {
  ASSERT_FALSE(sFragmented.empty());
  auto builder = std::make_shared<FragmentBuilder>();
  const auto fragments = buildAll(*builder, nullptr);
  ASSERT_GE(fragments.size(), 4u);

  const std::vector<int64_t> expectedPts = test::ffprobePacketPts(sFragmented);
  std::vector<int64_t> times;
  std::vector<int64_t> pts;
  for (size_t i = 0; i < fragments.size(); ++i) {
    EXPECT_EQ(fragments[i]->getIndex(), static_cast<int32_t>(i));
    EXPECT_EQ(fragments[i]->getQualityIndex(), 1);
    EXPECT_EQ(fragments[i]->getQuality(), 3);
    EXPECT_FALSE(fragments[i]->getPackets().empty());
    EXPECT_GT(fragments[i]->getStreamDuration(), 0);
    for (const auto& packet : fragments[i]->getPackets()) {
      times.push_back(packet->getTimestampMs());
      pts.push_back(packet->getAVPacket()->pts);
    }
  }
  ASSERT_EQ(pts, expectedPts);
  for (size_t i = 0; i < pts.size(); ++i) {
    EXPECT_EQ(times[i], static_cast<int64_t>(static_cast<double>(pts[i]) * 1000.0 / 44100.0));
  }
}

TEST_F(FragmentBuilderTest, TheCodecContextIsOpenedOncePerBuilder) {
  auto builder = std::make_shared<FragmentBuilder>();
  const auto fragments = buildAll(*builder, nullptr);
  ASSERT_GE(fragments.size(), 2u);
  const auto context = fragments[0]->getCodecContext();
  ASSERT_TRUE(context);
  EXPECT_TRUE(avcodec_is_open(context.get()));
  for (const auto& fragment : fragments) EXPECT_EQ(fragment->getCodecContext(), context);

  // Another builder has a context of its own.
  auto other = std::make_shared<FragmentBuilder>();
  const auto otherFragments = buildAll(*other, nullptr);
  ASSERT_FALSE(otherFragments.empty());
  EXPECT_NE(otherFragments[0]->getCodecContext(), context);

  // Fragments keep a usable context after their builder is gone.
  builder.reset();
  EXPECT_TRUE(avcodec_is_open(context.get()));
  EXPECT_GT(decodedSamples({fragments[0]}), 0);
}

TEST_F(FragmentBuilderTest, BytesThatAreNoMediaGiveNoFragment) {
  auto builder = std::make_shared<FragmentBuilder>();
  LogCapture log;
  EXPECT_FALSE(builder->parseFragment(std::string(5000, '\x17'), requestFor(0), nullptr));
  EXPECT_EQ(log.containing("avformat_open_input failed : ").size(), 1u);
  EXPECT_EQ(log.containing("Unable to open the format context (trackUri=zeln_dash://track.invalid/"
                           "song, url=https://media.invalid/track/0.m4s), status=")
                .size(),
            1u);
  EXPECT_FALSE(builder->isOpen());

  auto buffer = std::make_shared<IOContextBuffer>();
  buffer->setData("not a container at all");
  EXPECT_EQ(builder->open(buffer, requestFor(0)).getCode(), Error::kFileFormat);
}

// An initialisation segment alone opens as audio, and garbage in its place
// does not.
TEST_F(FragmentBuilderTest, AnInitialisationSegmentIsChecked) {
  const test::FragmentedMp4 parts = test::splitFragmentedMp4(test::readFileBytes(sFragmented));
  ASSERT_FALSE(parts.init.empty());
  std::string garbled = parts.init;
  for (size_t i = 0; i < garbled.size(); ++i) garbled[i] = static_cast<char>(i * 7919 + 13);
  const struct {
    const char* what;
    std::string bytes;
    bool usable;
  } inits[] = {
      {"the segment", parts.init, true},
      {"random bytes", garbled, false},
      {"nothing", std::string(), false},
      {"a fragment without its movie", parts.fragments[0], false},
  };
  for (const auto& each : inits) {
    SCOPED_TRACE(each.what);
    EXPECT_EQ(!FragmentBuilder::checkInitialisationSegment(each.bytes, requestFor(0)).isError(),
              each.usable);
  }
}

TEST_F(FragmentBuilderTest, ContainersOutsideTheWhitelistAreRefused) {
  // WAV is a perfectly good container, but not one the service delivers.
  const std::string wav = sMedia->make("tone.wav", test::sineInput(44100, 4410));
  ASSERT_FALSE(wav.empty());
  auto builder = std::make_shared<FragmentBuilder>();
  auto buffer = std::make_shared<IOContextBuffer>();
  buffer->setData(test::readFileBytes(wav));
  EXPECT_EQ(builder->open(buffer, requestFor(0)).getCode(), Error::kFileFormat);
}

TEST_F(FragmentBuilderTest, VideoOnlyInputHasNoAudioStream) {
  const std::string video = sMedia->make(
      "video.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1", "-c:v", "mpeg4"});
  ASSERT_FALSE(video.empty());
  auto builder = std::make_shared<FragmentBuilder>();
  auto buffer = std::make_shared<IOContextBuffer>();
  buffer->setData(test::readFileBytes(video));
  LogCapture log;
  EXPECT_EQ(builder->open(buffer, requestFor(0)).getCode(), Error::kAudioStreamNotFound);
  EXPECT_EQ(log.containing("No audio stream found in format context for track uri: "
                           "zeln_dash://track.invalid/song")
                .size(),
            1u);
  EXPECT_FALSE(builder->parseFragment(test::readFileBytes(video), requestFor(0), nullptr));
}

TEST_F(FragmentBuilderTest, VideoBeforeAudioIsSkipped) {
  const std::string mixed = sMedia->make(
      "mixed.ts", test::joinArgs({{"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1"},
                                  test::sineInput(44100, 44100),
                                  {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac",
                                   "-f", "mpegts"}}));
  ASSERT_FALSE(mixed.empty());
  auto builder = std::make_shared<FragmentBuilder>();
  Fragment::Ptr fragment =
      builder->parseFragment(test::readFileBytes(mixed), requestFor(0), nullptr);
  ASSERT_TRUE(fragment);
  ASSERT_FALSE(fragment->getPackets().empty());
  const int audioIndex = fragment->getPackets().front()->getAVPacket()->stream_index;
  EXPECT_EQ(audioIndex, 1);
  for (const auto& packet : fragment->getPackets()) {
    EXPECT_EQ(packet->getAVPacket()->stream_index, audioIndex);
  }
  EXPECT_EQ(fragment->getPackets().size(), test::ffprobePacketPts(mixed).size());
}

TEST_F(FragmentBuilderTest, TruncatedFragmentKeepsItsPacketsAndCarriesTheError) {
  const test::FragmentedMp4 parts = test::splitFragmentedMp4(test::readFileBytes(sFragmented));
  ASSERT_GE(parts.fragments.size(), 2u);
  const std::string whole = parts.init + parts.fragments[1];
  auto builder = std::make_shared<FragmentBuilder>();
  Fragment::Ptr complete = builder->parseFragment(whole, requestFor(1), nullptr);
  ASSERT_TRUE(complete);
  const size_t allPackets = complete->getPackets().size();

  LogCapture log;
  Fragment::Ptr truncated =
      builder->parseFragment(whole.substr(0, whole.size() * 3 / 4), requestFor(1), nullptr);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->getError().getCode(), Error::kFragmentBuilderInitFailed);
  EXPECT_GT(truncated->getPackets().size(), 0u);
  EXPECT_LT(truncated->getPackets().size(), allPackets);
  for (const auto& packet : truncated->getPackets()) {
    EXPECT_EQ(packet->getAVPacket()->flags & AV_PKT_FLAG_CORRUPT, 0);
  }
  EXPECT_EQ(truncated->getCodecContext(), complete->getCodecContext());
  EXPECT_EQ(log.containing("FFmpeg failed av_read_frame operation with error code:").size(), 1u);
  EXPECT_EQ(log.containing("Error building fragment for track uri zeln_dash://track.invalid/song "
                           ", av_read_frame returned ")
                .size(),
            1u);
  EXPECT_FALSE(builder->isOpen());
}

TEST_F(FragmentBuilderTest, StartSkipIsSpreadOverTheFirstPacketsOfTheFirstFragment) {
  auto builder = std::make_shared<FragmentBuilder>();
  const auto fragments = buildAll(*builder, gapless(2112, kSourceSamples));
  ASSERT_GE(fragments.size(), 2u);
  const auto& first = fragments[0]->getPackets();
  ASSERT_GE(first.size(), 5u);
  const uint32_t expected[] = {1024, 1024, 1024, 64, 0};
  for (size_t i = 0; i < 5; ++i)
    EXPECT_EQ(trimOf(*first[i]->getAVPacket()).first, expected[i]) << i;
  for (size_t f = 1; f < fragments.size(); ++f) {
    for (const auto& packet : fragments[f]->getPackets()) {
      EXPECT_EQ(trimOf(*packet->getAVPacket()).first, 0u);
    }
  }
  EXPECT_EQ(fragments[0]->getClipRange()->encoderDelaySampleCount, 2112u);
}

TEST_F(FragmentBuilderTest, NoTrimmingForOtherCodecsOrWithoutASourceCount) {
  const std::string flac =
      sMedia->make("tone.flac", test::joinArgs({test::sineInput(44100, 44100), {"-c:a", "flac"}}));
  ASSERT_FALSE(flac.empty());
  const struct {
    std::string path;
    std::shared_ptr<GaplessInfo> info;
  } cases[] = {{flac, gapless(2112, 44100)}, {sWhole, gapless(2112, 0)}};
  for (const auto& c : cases) {
    auto builder = std::make_shared<FragmentBuilder>();
    Fragment::Ptr plain =
        builder->parseFragment(test::readFileBytes(c.path), requestFor(0), nullptr);
    Fragment::Ptr withInfo = std::make_shared<FragmentBuilder>()->parseFragment(
        test::readFileBytes(c.path), requestFor(0), c.info);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(withInfo);
    ASSERT_EQ(plain->getPackets().size(), withInfo->getPackets().size());
    for (size_t i = 0; i < plain->getPackets().size(); ++i) {
      EXPECT_EQ(trimOf(*plain->getPackets()[i]->getAVPacket()),
                trimOf(*withInfo->getPackets()[i]->getAVPacket()))
          << c.path << " packet " << i;
    }
  }
}

// ffmpeg's AAC encoder puts one frame (1024 samples) before the audio, and no
// SBR delay: a gapless record with no further encoder delay describes it.
TEST_F(FragmentBuilderTest, GaplessTrimmingGivesExactlyTheSourceSamples) {
  {
    SCOPED_TRACE("fragmented MP4");
    auto builder = std::make_shared<FragmentBuilder>();
    const auto untrimmed = buildAll(*builder, nullptr);
    EXPECT_GT(decodedSamples(untrimmed), kSourceSamples + 1000);
    auto gaplessBuilder = std::make_shared<FragmentBuilder>();
    EXPECT_EQ(decodedSamples(buildAll(*gaplessBuilder, gapless(0, kSourceSamples))),
              kSourceSamples);
  }
  {
    // The MP4 demuxer already skips the lead-in from the edit list; the
    // engine's skip takes its place instead of adding to it.
    SCOPED_TRACE("MP4 with an edit list");
    auto builder = std::make_shared<FragmentBuilder>();
    Fragment::Ptr fragment = builder->parseFragment(test::readFileBytes(sWhole), requestFor(0),
                                                    gapless(0, kSourceSamples));
    ASSERT_TRUE(fragment);
    EXPECT_EQ(decodedSamples({fragment}), kSourceSamples);
    EXPECT_EQ(test::ffmpegSampleCount(sWhole) - kSourceSamples, 684);  // the padding we remove
  }
}

TEST_F(FragmentBuilderTest, EndTrimOnlyTouchesThePacketThatCrossesTheEnd) {
  auto builder = std::make_shared<FragmentBuilder>();
  const auto fragments = buildAll(*builder, gapless(0, kSourceSamples));
  int trimmedPackets = 0;
  for (const auto& fragment : fragments) {
    for (const auto& packet : fragment->getPackets()) {
      if (trimOf(*packet->getAVPacket()).second != 0) ++trimmedPackets;
    }
  }
  EXPECT_EQ(trimmedPackets, 1);
  EXPECT_EQ(trimOf(*fragments.back()->getPackets().back()->getAVPacket()).second,
            1024u - (kSourceSamples % 1024));
}

// A stream that switches representations reads the end of the track with
// the builder of another representation than the one it started with; with
// an edit list the track starts before zero, and that builder trims the end
// to the source's last sample all the same, whether it read the start of the
// track itself (as a warm-up, perhaps after later fragments) or not, and a
// track that starts in its last fragment (a seek there before anything
// played) ends where one played from its start ends.
TEST_F(FragmentBuilderTest, EveryRepresentationTrimsTheEndWhereverTheTrackStarted) {
  for (const std::string& file : {sFragmented, sFragmentedWithEditList}) {
    SCOPED_TRACE(file);
    const test::FragmentedMp4 parts = test::splitFragmentedMp4(test::readFileBytes(file));
    ASSERT_GE(parts.fragments.size(), 3u);
    const size_t last = parts.fragments.size() - 1;
    struct Case {
      const char* name;
      std::vector<size_t> first;   // read by the representation the track started with
      std::vector<size_t> second;  // then by the one switched to
    };
    const std::vector<Case> cases = {
        {"one representation throughout", {}, {0, 1, last}},
        {"switched at the second fragment", {0}, {1, last}},
        {"switched later", {0, 1}, {last}},
        {"the start read after a later fragment", {}, {1, 0, last}},
        {"only the last fragment", {}, {last}},
    };
    // The end of the last fragment as the track read from its start has it.
    std::optional<int64_t> wholeTrackEnd;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const FragmentBuilder::TrackStart start = std::make_shared<std::optional<int64_t>>();
      FragmentBuilder started(start);
      FragmentBuilder switchedTo(start);
      Fragment::Ptr fragment;
      for (const auto& [builder, indices] :
           {std::make_pair(&started, c.first), std::make_pair(&switchedTo, c.second)}) {
        for (size_t index : indices) {
          fragment = builder->parseFragment(parts.init + parts.fragments[index],
                                            requestFor(static_cast<int32_t>(index)),
                                            gapless(0, kSourceSamples));
          ASSERT_TRUE(fragment) << index;
        }
      }
      ASSERT_TRUE(fragment);
      EXPECT_EQ(trimOf(*fragment->getPackets().back()->getAVPacket()).second,
                1024u - (kSourceSamples % 1024));
      // Streamed, without gapless information: the fragment's own end.
      Fragment::Ptr streamed = FragmentBuilder(start).parseFragment(
          parts.init + parts.fragments[last], requestFor(static_cast<int32_t>(last)), nullptr);
      ASSERT_TRUE(streamed);
      if (!wholeTrackEnd) wholeTrackEnd = streamed->getStreamDuration();
      EXPECT_EQ(streamed->getStreamDuration(), *wholeTrackEnd);
    }
  }
}

}  // namespace
}  // namespace plenkor

namespace plenkor {
namespace {

// What a fragment carries that its reading decides: every packet's times,
// bytes and trimming, and where its stream ends and its audio starts.
void expectSameReading(const Fragment& kept, const Fragment& probed) {
  EXPECT_EQ(kept.getStreamDuration(), probed.getStreamDuration());
  EXPECT_EQ(kept.getAudibleFrom(), probed.getAudibleFrom());
  EXPECT_EQ(kept.getMediaLeadInSamples(), probed.getMediaLeadInSamples());
  EXPECT_EQ(kept.getMediaLeadInRate(), probed.getMediaLeadInRate());
  ASSERT_EQ(kept.getPackets().size(), probed.getPackets().size());
  for (size_t i = 0; i < kept.getPackets().size(); ++i) {
    SCOPED_TRACE(i);
    const AVPacket& a = *kept.getPackets()[i]->getAVPacket();
    const AVPacket& b = *probed.getPackets()[i]->getAVPacket();
    EXPECT_EQ(kept.getPackets()[i]->getTimestampMs(), probed.getPackets()[i]->getTimestampMs());
    EXPECT_EQ(a.pts, b.pts);
    EXPECT_EQ(a.dts, b.dts);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(trimOf(a), trimOf(b));
    ASSERT_EQ(a.size, b.size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data), static_cast<size_t>(a.size)),
              std::string(reinterpret_cast<const char*>(b.data), static_cast<size_t>(b.size)));
    // The probe's decode reads the first packet before it knows the frame
    // size and leaves it without a duration; read without a probe, it has
    // the frame's.
    if (i == 0 && a.duration != b.duration) {
      EXPECT_EQ(b.duration, 0);
      EXPECT_EQ(a.duration, 1024);
    } else {
      EXPECT_EQ(a.duration, b.duration);
    }
  }
}

// One builder reads a representation's segments behind their
// initialisation segment and probes only the first; each segment still
// reads as it does when it is probed alone (a builder of its own each
// time, sharing the track's start), in any order, with and without gapless
// trimming. An initialisation segment that tells of another stream (another
// rate) behind the same builder is probed anew: what the first probe learnt
// would trim it at the wrong samples.
TEST_F(FragmentBuilderTest, SegmentsBehindTheirInitialisationSegmentReadAsWhenEachIsProbed) {
  const test::FragmentedMp4 media = test::splitFragmentedMp4(test::readFileBytes(sFragmented));
  const test::FragmentedMp4 other = test::splitFragmentedMp4(test::readFileBytes(sFragmented48k));
  ASSERT_GE(media.fragments.size(), 4u);
  ASSERT_GE(other.fragments.size(), 4u);
  const size_t last = media.fragments.size() - 1;
  struct Read {
    const test::FragmentedMp4* parts;
    size_t index;
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;
    std::shared_ptr<GaplessInfo> gaplessInfo;
  };
  std::vector<Read> inOrder;
  for (size_t i = 0; i <= last; ++i) inOrder.push_back({&media, i});
  const std::vector<Case> cases = {
      {"in order, trimmed", inOrder, gapless(0, kSourceSamples)},
      {"in order, streamed", inOrder, nullptr},
      {"from the middle, then the start",
       {{&media, 2}, {&media, 0}, {&media, 1}, {&media, last}},
       gapless(0, kSourceSamples)},
      {"another stream behind the same builder",
       {{&media, 0},
        {&media, 1},
        {&other, 2},
        {&other, other.fragments.size() - 1},
        {&media, last}},
       gapless(0, kSourceSamples)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentBuilder kept;
    const FragmentBuilder::TrackStart probedStart = std::make_shared<std::optional<int64_t>>();
    for (const Read& read : c.reads) {
      SCOPED_TRACE(read.index);
      const std::string& init = read.parts->init;
      const std::string& segment = read.parts->fragments[read.index];
      const FragmentLocator request = requestFor(static_cast<int32_t>(read.index));
      const Fragment::Ptr fragment = kept.parseFragment(init, segment, request, c.gaplessInfo);
      const Fragment::Ptr probed =
          FragmentBuilder(probedStart).parseFragment(init + segment, request, c.gaplessInfo);
      ASSERT_TRUE(fragment);
      ASSERT_TRUE(probed);
      EXPECT_FALSE(fragment->getError().isError());
      expectSameReading(*fragment, *probed);
    }
  }
}

// Segments that are no media behind the initialisation segment, after a
// first segment was read, end as they do for a builder that reads them
// first (no fragment, or one carrying the error); the builder then reads
// the next segment as when it is probed.
TEST_F(FragmentBuilderTest, ABadSegmentAfterTheFirstEndsAsWhenItIsReadFirst) {
  const test::FragmentedMp4 media = test::splitFragmentedMp4(test::readFileBytes(sFragmented));
  ASSERT_GE(media.fragments.size(), 3u);
  const std::string& good = media.fragments[1];
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"nothing", ""},
      {"random bytes", std::string(4096, '\x5a')},
      {"a segment cut inside its samples", good.substr(0, good.size() / 2)},
      {"a segment cut inside its first box", good.substr(0, 6)},
  };
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    const FragmentBuilder::TrackStart start = std::make_shared<std::optional<int64_t>>();
    FragmentBuilder kept(start);
    ASSERT_TRUE(kept.parseFragment(media.init, media.fragments[0], requestFor(0), nullptr));
    const Fragment::Ptr fragment = kept.parseFragment(media.init, bytes, requestFor(1), nullptr);
    const Fragment::Ptr first =
        FragmentBuilder().parseFragment(media.init, bytes, requestFor(1), nullptr);
    ASSERT_EQ(static_cast<bool>(fragment), static_cast<bool>(first));
    if (fragment) {
      EXPECT_EQ(fragment->getError().isError(), first->getError().isError());
      EXPECT_EQ(fragment->getPackets().size(), first->getPackets().size());
    }
    const Fragment::Ptr next =
        kept.parseFragment(media.init, media.fragments[2], requestFor(2), nullptr);
    const Fragment::Ptr probed = FragmentBuilder(start).parseFragment(
        media.init + media.fragments[2], requestFor(2), nullptr);
    ASSERT_TRUE(next);
    ASSERT_TRUE(probed);
    EXPECT_FALSE(next->getError().isError());
    expectSameReading(*next, *probed);
  }
}

}  // namespace
}  // namespace plenkor
