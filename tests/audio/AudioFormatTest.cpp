/*
 * These tests pin down how AudioDriver::AudioFormat is judged valid, compared, built from an
 * FFmpeg codec context and turned into a DeviceCapability. Two small builders feed them: one
 * allocates a bare codec context, the other fills the four fields directly so that a test can also
 * produce broken combinations. Each test builds its own values and shares no state with the
 * others, so their order does not matter.
 */
#include "decode/AudioDriver.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace {

using AudioFormat = AudioDriver::AudioFormat;

struct ContextFree {
  // avcodec_free_context takes a pointer to the pointer and nulls it, which here only touches the
  // by-value parameter. unique_ptr does not call the deleter for null.
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;

// No codec is bound, and ch_layout is left for the caller, since the layout is what the context
// tests vary.
ContextPtr audioContext(int rate, AVSampleFormat format) {
  ContextPtr context(avcodec_alloc_context3(nullptr));
  context->sample_rate = rate;
  context->sample_fmt = format;
  return context;
}

// sampleFormat is a plain int32_t so that values outside the FFmpeg enum, such as 99, can be
// passed without a cast.
AudioFormat format(uint64_t rate, uint64_t layout, int32_t sampleFormat, uint32_t channels) {
  AudioFormat result;
  result.sampleRate = rate;
  result.channelLayout = layout;
  result.sampleFormat = sampleFormat;
  result.channelCount = channels;
  return result;
}

TEST(AudioFormatTest, DefaultFormatIsNoneAndInvalid) {
  const AudioFormat none;
  EXPECT_EQ(none.sampleRate, 0u);
  EXPECT_EQ(none.channelLayout, 0u);
  EXPECT_EQ(none.sampleFormat, -1);
  EXPECT_EQ(none.channelCount, 0u);
  EXPECT_FALSE(none.isValid());
}

// Starts from one valid format and spoils a single field per line, so a failure points at the
// field whose check is missing.
TEST(AudioFormatTest, ValidNeedsEveryField) {
  const AudioFormat valid = format(44100, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 2);
  EXPECT_TRUE(valid.isValid());
  EXPECT_FALSE(format(0, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 2).isValid());
  EXPECT_FALSE(format(44100, 0, AV_SAMPLE_FMT_S16, 2).isValid());
  EXPECT_FALSE(format(44100, AV_CH_LAYOUT_STEREO, -1, 2).isValid());
  EXPECT_FALSE(format(44100, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 0).isValid());
}

TEST(AudioFormatTest, EqualityComparesAllFourFields) {
  const AudioFormat a = format(44100, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 2);
  EXPECT_TRUE(a == format(44100, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 2));
  EXPECT_TRUE(a != format(48000, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 2));
  // The count stays at 2 although the mono mask has one channel; changing both would hide a
  // comparison that skips the layout.
  EXPECT_TRUE(a != format(44100, AV_CH_LAYOUT_MONO, AV_SAMPLE_FMT_S16, 2));
  EXPECT_TRUE(a != format(44100, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_FLT, 2));
  EXPECT_TRUE(a != format(44100, AV_CH_LAYOUT_STEREO, AV_SAMPLE_FMT_S16, 1));
}

TEST(AudioFormatTest, CodecContextWithoutLayoutGetsTheDefaultOne) {
  ContextPtr context = audioContext(44100, AV_SAMPLE_FMT_FLTP);
  // An unspecified order carries a channel count but no mask, so the expected front pair has to be
  // derived from nb_channels.
  context->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  context->ch_layout.nb_channels = 2;
  const AudioFormat stereo = AudioFormat::fromCodecContext(*context);
  EXPECT_EQ(stereo.sampleRate, 44100u);
  EXPECT_EQ(stereo.sampleFormat, AV_SAMPLE_FMT_FLTP);
  EXPECT_EQ(stereo.channelCount, 2u);
  EXPECT_EQ(stereo.channelLayout, AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT);
  EXPECT_TRUE(stereo.isValid());

  context->ch_layout.nb_channels = 1;
  EXPECT_EQ(AudioFormat::fromCodecContext(*context).channelLayout, AV_CH_LAYOUT_MONO);
}

TEST(AudioFormatTest, CodecContextLayoutIsKept) {
  ContextPtr context = audioContext(48000, AV_SAMPLE_FMT_S32);
  // Not the default layout for two channels, so it must come from the context.
  av_channel_layout_from_mask(&context->ch_layout, AV_CH_SIDE_LEFT | AV_CH_SIDE_RIGHT);
  const AudioFormat format = AudioFormat::fromCodecContext(*context);
  EXPECT_EQ(format.channelLayout, AV_CH_SIDE_LEFT | AV_CH_SIDE_RIGHT);
  EXPECT_EQ(format.channelCount, 2u);
  EXPECT_EQ(format.sampleFormat, AV_SAMPLE_FMT_S32);

  // av_channel_layout_from_mask overwrites the struct without releasing what it held, so the old
  // layout is reset first.
  av_channel_layout_uninit(&context->ch_layout);
  av_channel_layout_from_mask(&context->ch_layout, AV_CH_LAYOUT_5POINT1);
  EXPECT_EQ(AudioFormat::fromCodecContext(*context).channelLayout, AV_CH_LAYOUT_5POINT1);
  EXPECT_EQ(AudioFormat::fromCodecContext(*context).channelCount, 6u);
}

// Bit depth follows the sample size, with planar and packed alike: one byte gives 8, two give 16,
// and four or eight give 24. UHD needs both depth and rate: S32 at 32000 fails on rate, S16P at
// 96000 on depth, while S32P at 44100 passes.
TEST(AudioFormatTest, DeviceCapabilityFromBitsAndRate) {
  struct Case {
    uint64_t rate;
    int32_t sampleFormat;
    uint16_t bitDepth;
    bool uhd;
  };
  const Case cases[] = {
      {48000, AV_SAMPLE_FMT_FLT, 24, true},  {44100, AV_SAMPLE_FMT_S16, 16, false},
      {32000, AV_SAMPLE_FMT_S32, 24, false}, {44100, AV_SAMPLE_FMT_S32P, 24, true},
      {96000, AV_SAMPLE_FMT_DBL, 24, true},  {192000, AV_SAMPLE_FMT_U8, 8, false},
      {44100, AV_SAMPLE_FMT_FLTP, 24, true}, {96000, AV_SAMPLE_FMT_S16P, 16, false},
  };
  for (const Case& c : cases) {
    const DeviceCapability capability =
        format(c.rate, AV_CH_LAYOUT_STEREO, c.sampleFormat, 2).toDeviceCapability();
    EXPECT_EQ(capability.maxBitDepth, c.bitDepth) << c.sampleFormat;
    EXPECT_EQ(capability.maxSampleRate, c.rate) << c.sampleFormat;
    EXPECT_EQ(capability.supportsUHD, c.uhd) << c.rate << " " << c.sampleFormat;
  }
}

TEST(AudioFormatTest, DeviceCapabilityRefusesFormatsWithoutByteSize) {
  // The casts give the braced list a single element type, which the range-for needs to deduce it.
  for (int32_t sampleFormat : {-1, static_cast<int32_t>(AV_SAMPLE_FMT_S64),
                               static_cast<int32_t>(AV_SAMPLE_FMT_S64P), 12, 99}) {
    // A try block is used rather than EXPECT_THROW because the message text is checked too.
    // ADD_FAILURE is not fatal, so the remaining values still run.
    try {
      format(48000, AV_CH_LAYOUT_STEREO, sampleFormat, 2).toDeviceCapability();
      ADD_FAILURE() << "no exception for " << sampleFormat;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "illegal value for SampleFormat");
    }
  }
}

}  // namespace
}  // namespace plenkor
