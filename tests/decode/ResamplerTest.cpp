/*
 * Checks the conversion of audio frames between sample rates and formats. A Resampler is built
 * from an input and an output format; convert then takes an input frame and an output frame
 * already marked by stamp, and fills the latter with samples and a pts. Some of the signal stays
 * inside between calls, so sample counts are judged over several frames, and drain collects the
 * remainder after the last one.
 */
#include "decode/Resampler.h"

#include "support/DecodeMedia.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace {

// av_frame_free nulls the pointer it is given, here only the by-value parameter. Freeing a frame
// also drops its reference to the sample memory, which the memory reuse test depends on.
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

AudioDriver::AudioFormat format(uint64_t rate, int32_t sampleFormat, uint64_t layout,
                                uint32_t channels) {
  AudioDriver::AudioFormat f;
  f.sampleRate = rate;
  f.sampleFormat = sampleFormat;
  f.channelLayout = layout;
  f.channelCount = channels;
  return f;
}

// Describes the wanted output without allocating: the frame leaves with format, rate and layout
// but no samples. The old layout is released first because av_channel_layout_from_mask overwrites
// the struct. The channel count comes from the mask; channelCount is not read.
void stamp(AVFrame* frame, const AudioDriver::AudioFormat& f) {
  frame->format = f.sampleFormat;
  frame->sample_rate = static_cast<int>(f.sampleRate);
  av_channel_layout_uninit(&frame->ch_layout);
  av_channel_layout_from_mask(&frame->ch_layout, f.channelLayout);
}

TEST(ResamplerTest, ConvertsRateAndFormatAndRescalesTheTimestamp) {
  const auto input = format(44100, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2);
  const auto output = format(48000, AV_SAMPLE_FMT_S16, AV_CH_LAYOUT_STEREO, 2);
  Resampler resampler(input, output);
  int64_t produced = 0;
  // A pts counts samples at its own rate, so it scales by 48000 / 44100: 1000 becomes 1088.4 and
  // rounds to 1088. The stamps are not consecutive, so each output pts must follow its own input
  // frame and not a running count.
  const struct {
    int64_t inPts;
    int64_t outPts;
  } stamps[] = {{0, 0}, {44100, 48000}, {1000, 1088}, {-1000, -1088}};
  for (const auto& s : stamps) {
    FramePtr in(test::makeSineFrame(44100, 2, 4410, s.inPts, 0.5, 440));
    FramePtr out(av_frame_alloc());
    stamp(out.get(), output);
    ASSERT_TRUE(resampler.convert(in.get(), out.get()));
    EXPECT_EQ(out->pts, s.outPts);
    EXPECT_EQ(out->format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(out->sample_rate, 48000);
    EXPECT_EQ(out->ch_layout.nb_channels, 2);
    produced += out->nb_samples;
  }
  // 4 x 0.1 s in: about 4 x 4800 out, less what the resampler still holds.
  EXPECT_GT(produced, 4 * 4800 - 200);
  EXPECT_LE(produced, 4 * 4800);
}

// A second at 44.1 kHz gives a second at 48 kHz once the delay line is
// drained: the drain's pts follows the last frame, and a second drain has
// nothing left.
TEST(ResamplerTest, DrainingGivesTheRestOfTheDelayLine) {
  const auto input = format(44100, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2);
  const auto output = format(48000, AV_SAMPLE_FMT_FLT, AV_CH_LAYOUT_STEREO, 2);
  Resampler resampler(input, output);
  int64_t produced = 0;
  int64_t nextPts = 0;
  for (int i = 0; i < 10; ++i) {
    FramePtr in(test::makeSineFrame(44100, 2, 4410, 4410 * i, 0.5, 440));
    FramePtr out(av_frame_alloc());
    stamp(out.get(), output);
    ASSERT_TRUE(resampler.convert(in.get(), out.get()));
    produced += out->nb_samples;
    // The position just after this frame, in output samples, which is where the drained tail has
    // to begin.
    nextPts = out->pts + out->nb_samples;
  }
  // Ten frames of 4410 samples are worth 48000 at the output rate; a smaller sum here proves that
  // a tail is still held back for drain.
  EXPECT_LT(produced, 48000);
  FramePtr rest(av_frame_alloc());
  stamp(rest.get(), output);
  ASSERT_TRUE(resampler.drain(rest.get()));
  EXPECT_EQ(rest->pts, nextPts);
  EXPECT_EQ(rest->format, AV_SAMPLE_FMT_FLT);
  EXPECT_EQ(produced + rest->nb_samples, 48000);
  FramePtr nothing(av_frame_alloc());
  stamp(nothing.get(), output);
  EXPECT_FALSE(resampler.drain(nothing.get()));
  EXPECT_EQ(nothing->nb_samples, 0);
}

// The samples of one run over a sine, every output frame either released
// at once (its memory free for the next frame) or held to the end.
std::vector<float> resampledSine(bool holdFrames, std::vector<const uint8_t*>* memory = nullptr) {
  const auto input = format(44100, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2);
  const auto output = format(48000, AV_SAMPLE_FMT_FLT, AV_CH_LAYOUT_STEREO, 2);
  Resampler resampler(input, output);
  std::vector<FramePtr> held;
  std::vector<float> samples;
  for (int i = 0; i < 8; ++i) {
    // The tone rises by 110 Hz per frame, so a frame overwritten by a later one would hold
    // different samples and fail the comparison.
    FramePtr in(test::makeSineFrame(44100, 2, 1024, 1024 * i, 0.5, 440 + 110 * i));
    FramePtr out(av_frame_alloc());
    stamp(out.get(), output);
    // An empty result stands for a failed conversion; the caller asserts that it did not get one.
    if (!resampler.convert(in.get(), out.get())) return {};
    // These addresses are for comparing only: in the released run the memory behind them is gone
    // or refilled by the time the caller looks.
    if (memory != nullptr) memory->push_back(out->data[0]);
    if (holdFrames) {
      // Moving the frame keeps it alive past this round. Its samples are read only after the last
      // conversion, so reuse of memory still held would show up in them.
      held.push_back(std::move(out));
      continue;
    }
    // This format is interleaved, so data[0] holds both channels: nb_samples * 2 floats.
    const auto* data = reinterpret_cast<const float*>(out->data[0]);
    samples.insert(samples.end(), data, data + out->nb_samples * 2);
  }
  for (const FramePtr& out : held) {
    const auto* data = reinterpret_cast<const float*>(out->data[0]);
    samples.insert(samples.end(), data, data + out->nb_samples * 2);
  }
  return samples;
}

// Output memory is used again once its frame is released, and never while
// a frame still holds it: a frame kept by the filter graph keeps its samples.
TEST(ResamplerTest, OutputMemoryIsReusedOnlyAfterItsFrameIsReleased) {
  std::vector<const uint8_t*> released;
  std::vector<const uint8_t*> kept;
  const std::vector<float> fromReleased = resampledSine(false, &released);
  const std::vector<float> fromKept = resampledSine(true, &kept);
  ASSERT_FALSE(fromReleased.empty());
  EXPECT_EQ(fromReleased, fromKept);
  // One distinct address over eight released frames means the same block served them all; in the
  // held run, as many addresses as frames means none was shared.
  EXPECT_EQ(std::set<const uint8_t*>(released.begin(), released.end()).size(), 1u);
  EXPECT_EQ(std::set<const uint8_t*>(kept.begin(), kept.end()).size(), kept.size());
}

TEST(ResamplerTest, MissingFramesAreRefused) {
  const auto input = format(44100, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2);
  Resampler resampler(input, format(48000, AV_SAMPLE_FMT_FLT, AV_CH_LAYOUT_STEREO, 2));
  FramePtr frame(av_frame_alloc());
  EXPECT_FALSE(resampler.convert(nullptr, frame.get()));
  EXPECT_FALSE(resampler.convert(frame.get(), nullptr));
}

TEST(ResamplerTest, MismatchedFrameIsAConversionFailure) {
  const auto input = format(44100, AV_SAMPLE_FMT_FLTP, AV_CH_LAYOUT_STEREO, 2);
  const auto output = format(48000, AV_SAMPLE_FMT_FLT, AV_CH_LAYOUT_STEREO, 2);
  Resampler resampler(input, output);
  FramePtr in(test::makeSineFrame(22050, 1, 512, 0, 0.5, 440));  // not the input format
  FramePtr out(av_frame_alloc());
  stamp(out.get(), output);
  LogCapture log;
  // The output frame is stamped correctly, so the refusal comes from the input: 22050 Hz mono
  // against the declared 44100 Hz stereo.
  EXPECT_FALSE(resampler.convert(in.get(), out.get()));
  EXPECT_EQ(log.containing("Error converting frame format: ").size(), 1u);
}

TEST(ResamplerTest, AnImpossibleConversionThrows) {
  LogCapture log;
  // 1000 is no AVSampleFormat value, and a rate of 0 leaves no ratio to convert by. Both are
  // refused in the constructor, before any frame is passed.
  EXPECT_THROW(Resampler(format(44100, 1000, AV_CH_LAYOUT_STEREO, 2),
                         format(48000, AV_SAMPLE_FMT_FLT, AV_CH_LAYOUT_STEREO, 2)),
               std::exception);
  EXPECT_THROW(Resampler(format(0, AV_SAMPLE_FMT_FLT, AV_CH_LAYOUT_STEREO, 2),
                         format(48000, AV_SAMPLE_FMT_FLT, AV_CH_LAYOUT_STEREO, 2)),
               std::runtime_error);
  // Both failures share one capture, so this asks for at least one matching record between them.
  EXPECT_GE(log.containing("resample context").size(), 1u);
}

}  // namespace
}  // namespace plenkor
