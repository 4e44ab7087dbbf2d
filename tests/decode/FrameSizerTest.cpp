// The frame sizer against FFmpeg's own asetnsamples (padding off): the same
// frames, sample for sample, with the same time stamps, for whatever frame
// sizes come in, to the short last frame.
#include "decode/FrameSizer.h"

#include "FilterGraph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace framesizertest {

// The reference graph spells out the same rate and a time base of 1/48000, so a pts counts
// samples. Change both together.
constexpr int kRate = 48000;

using FramePtr = FFmpegUtil::FramePtr;

// A stereo frame whose every byte follows from its place in the stream, so
// that a sample out of place shows.
FramePtr makeFrame(AVSampleFormat format, int samples, int64_t pts, uint32_t& counter) {
  // The counter belongs to the caller and runs on from frame to frame. Two calls that start from
  // the same counter value give identical bytes.
  FramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->sample_rate = kRate;
  frame->nb_samples = samples;
  frame->pts = pts;
  av_channel_layout_default(&frame->ch_layout, 2);
  // A failed allocation gives a null frame, which the comparison test asserts on before use.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int planes = planar ? 2 : 1;
  // Bytes in one plane: a planar plane holds one channel, the single interleaved plane holds both.
  // 100 samples of S16 make 400 bytes interleaved; 100 of FLTP make 400 in each of two planes.
  const int bytes = av_get_bytes_per_sample(format) * samples * (planar ? 1 : 2);
  for (int plane = 0; plane < planes; ++plane) {
    for (int i = 0; i < bytes; ++i)
      frame->extended_data[plane][i] = static_cast<uint8_t>(counter++ * 31u >> 3);
  }
  return frame;
}

// FFmpeg's frame sizer in a graph of its own.
std::string referenceGraph(AVSampleFormat format, int samplesPerFrame) {
  // With p=0 the filter leaves the last frame short instead of filling it up with silence.
  return std::string("abuffer=sample_rate=48000:sample_fmt=") + av_get_sample_fmt_name(format) +
         ":channel_layout=stereo:time_base=1/48000,asetnsamples=n=" +
         std::to_string(samplesPerFrame) + ":p=0,abuffersink";
}

// Works for the sizer and the filter graph alike, as both offer a get that returns a negative code
// when no frame is ready. Any negative code ends the loop, real errors included; those show up
// later as missing frames.
template <typename Source>
std::vector<FramePtr> drain(Source& source) {
  std::vector<FramePtr> out;
  for (;;) {
    FramePtr frame(av_frame_alloc());
    if (source.get(frame.get()) < 0) break;
    out.push_back(std::move(frame));
  }
  return out;
}

// The order of the checks matters: equal list sizes make theirs[i] valid, and equal sample counts
// make the memcmp length fit both frames. A failed ASSERT leaves this helper but not the calling
// test, which goes on to its next case.
void expectSameFrames(const std::vector<FramePtr>& ours, const std::vector<FramePtr>& theirs,
                      const std::string& where) {
  ASSERT_EQ(ours.size(), theirs.size()) << where;
  for (size_t i = 0; i < ours.size(); ++i) {
    const AVFrame& a = *ours[i];
    const AVFrame& b = *theirs[i];
    ASSERT_EQ(a.nb_samples, b.nb_samples) << where << " frame " << i;
    EXPECT_EQ(a.pts, b.pts) << where << " frame " << i;
    EXPECT_EQ(a.format, b.format) << where << " frame " << i;
    EXPECT_EQ(a.sample_rate, b.sample_rate) << where << " frame " << i;
    EXPECT_EQ(av_channel_layout_compare(&a.ch_layout, &b.ch_layout), 0) << where << " frame " << i;
    const auto format = static_cast<AVSampleFormat>(a.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    // Just the bytes that hold samples are compared; FFmpeg may pad a plane beyond them, and that
    // padding has no defined content.
    const int bytes = av_get_bytes_per_sample(format) * a.nb_samples * (planar ? 1 : 2);
    for (int plane = 0; plane < (planar ? 2 : 1); ++plane) {
      ASSERT_EQ(
          std::memcmp(a.extended_data[plane], b.extended_data[plane], static_cast<size_t>(bytes)),
          0)
          << where << " frame " << i << " plane " << plane;
    }
  }
}

// One run of input frames that goes through both sizers.
struct Case {
  const char* name;
  AVSampleFormat format;
  int samplesPerFrame;
  // Sizes of the incoming frames, repeated until `frames` came.
  std::vector<int> sizes;
  // Number of incoming frames, not of frames cut. 400 frames of 10 and 7 samples by turns hold
  // 3400 samples, which give three frames of 1114 and a last one of 58.
  int frames;
  // A random size in [1, 3 x samplesPerFrame] instead of `sizes`.
  bool randomSizes;
  int64_t firstPts;
  // When false, both inputs carry AV_NOPTS_VALUE in place of a pts, and the output stamps must
  // still agree.
  bool stamped;
};

TEST(FrameSizerTest, CutsTheFramesAsetnsamplesCutsWithTheSameStamps) {
  // The sizes are picked for where the cuts fall. 4458 is 4 x 1114 + 2, so one input gives four
  // whole frames and leaves 2 samples, and the cut moves further into each following input. At 8.5
  // samples on average, about 131 of the tiny frames wait for one output frame.
  const Case cases[] = {
      {"exact size, handed on whole", AV_SAMPLE_FMT_FLTP, 1114, {1114}, 9, false, 0, true},
      {"resampled AAC sizes",
       AV_SAMPLE_FMT_FLTP,
       1114,
       {1114, 1115, 1115, 1114, 1115},
       40,
       false,
       0,
       true},
      {"FLAC-sized frames, cut inside", AV_SAMPLE_FMT_FLT, 1114, {4458}, 7, false, 0, true},
      {"small frames joined", AV_SAMPLE_FMT_S16, 1114, {100, 333, 57}, 60, false, 0, true},
      // More frames wait for one output frame than the sizer first has room for.
      {"tiny frames, many waiting", AV_SAMPLE_FMT_FLTP, 1114, {10, 7}, 400, false, 0, true},
      {"random sizes, planar", AV_SAMPLE_FMT_FLTP, 1114, {}, 80, true, 0, true},
      {"random sizes, interleaved", AV_SAMPLE_FMT_FLT, 557, {}, 80, true, 0, true},
      {"priming before zero", AV_SAMPLE_FMT_FLTP, 1114, {2048, 1024}, 12, false, -2112, true},
      {"no time stamps", AV_SAMPLE_FMT_FLTP, 1114, {700, 1500}, 12, false, 0, false},
      {"one frame shorter than a frame", AV_SAMPLE_FMT_FLTP, 1114, {300}, 1, false, 0, true},
  };
  // The fixed seed repeats the same sizes on each run. The generator is shared by the cases, so a
  // random case added before another changes the sizes of the later one.
  std::mt19937 random(7);
  for (const Case& c : cases) {
    FrameSizer sizer(c.samplesPerFrame);
    test::FilterGraph reference(referenceGraph(c.format, c.samplesPerFrame));
    ASSERT_TRUE(reference.ready()) << c.name;
    std::vector<FramePtr> ours;
    std::vector<FramePtr> theirs;
    uint32_t counter = 0;
    int64_t pts = c.firstPts;
    for (int i = 0; i < c.frames; ++i) {
      const int size = c.randomSizes
                           ? std::uniform_int_distribution<int>(1, 3 * c.samplesPerFrame)(random)
                           : c.sizes[static_cast<size_t>(i) % c.sizes.size()];
      // A copy of the counter taken before the first makeFrame moves it on, so that both frames
      // get the same bytes. Two frames are needed because the sizer takes the data out of the one
      // it is given.
      uint32_t again = counter;
      FramePtr mine = makeFrame(c.format, size, c.stamped ? pts : AV_NOPTS_VALUE, counter);
      FramePtr theirsIn = makeFrame(c.format, size, c.stamped ? pts : AV_NOPTS_VALUE, again);
      ASSERT_TRUE(mine && theirsIn) << c.name;
      pts += size;
      ASSERT_EQ(sizer.add(mine.get()), 0) << c.name;
      ASSERT_GE(reference.add(theirsIn.get()), 0) << c.name;
      // Taken as they come, as the pipeline takes them.
      for (FramePtr& frame : drain(sizer)) ours.push_back(std::move(frame));
      for (FramePtr& frame : drain(reference)) theirs.push_back(std::move(frame));
    }
    // A null frame marks the end of input. Until then, samples short of a whole frame are held
    // back; the drains below fetch that remainder.
    ASSERT_EQ(sizer.add(nullptr), 0) << c.name;
    ASSERT_GE(reference.add(nullptr), 0) << c.name;
    for (FramePtr& frame : drain(sizer)) ours.push_back(std::move(frame));
    for (FramePtr& frame : drain(reference)) theirs.push_back(std::move(frame));
    expectSameFrames(ours, theirs, c.name);
  }
}

TEST(FrameSizerTest, WaitsForAWholeFrameThenEndsAfterTheLastSamples) {
  FrameSizer sizer(1000);
  FramePtr out(av_frame_alloc());
  // EAGAIN asks for more input and is not a failure: nothing has come in yet here, and later 600
  // samples are still short of 1000.
  EXPECT_EQ(sizer.get(out.get()), AVERROR(EAGAIN));
  uint32_t counter = 0;
  FramePtr in = makeFrame(AV_SAMPLE_FMT_FLTP, 600, 0, counter);
  ASSERT_EQ(sizer.add(in.get()), 0);
  EXPECT_EQ(in->buf[0], nullptr) << "the sizer takes the frame's data";
  EXPECT_EQ(sizer.get(out.get()), AVERROR(EAGAIN));
  in = makeFrame(AV_SAMPLE_FMT_FLTP, 600, 600, counter);
  ASSERT_EQ(sizer.add(in.get()), 0);
  ASSERT_EQ(sizer.get(out.get()), 0);
  EXPECT_EQ(out->nb_samples, 1000);
  EXPECT_EQ(sizer.get(out.get()), AVERROR(EAGAIN));
  ASSERT_EQ(sizer.add(nullptr), 0);
  ASSERT_EQ(sizer.get(out.get()), 0);
  EXPECT_EQ(out->nb_samples, 200);
  // The 200 samples left come from the second input, which starts at 600. Its first 400 samples
  // went into the first output, so the rest is stamped 600 + 400 = 1000.
  EXPECT_EQ(out->pts, 1000);
  EXPECT_EQ(sizer.get(out.get()), AVERROR_EOF);
  // The end is lasting: a second call answers EOF again, not EAGAIN.
  EXPECT_EQ(sizer.get(out.get()), AVERROR_EOF);
  // Input after the end is refused and released.
  in = makeFrame(AV_SAMPLE_FMT_FLTP, 600, 1200, counter);
  EXPECT_EQ(sizer.add(in.get()), AVERROR_EOF);
  EXPECT_EQ(in->buf[0], nullptr);
}

// A frame cut from inside a larger one shares its samples and keeps them
// alive after the sizer and the input are gone.
TEST(FrameSizerTest, AFrameCutFromInsideOutlivesItsSource) {
  uint32_t counter = 0;
  FramePtr in = makeFrame(AV_SAMPLE_FMT_FLTP, 3000, 0, counter);
  uint32_t again = 0;
  // Built from the same counter value, this is a byte-for-byte stand-alone twin to compare with,
  // as the sizer takes the data of the original.
  FramePtr copy = makeFrame(AV_SAMPLE_FMT_FLTP, 3000, 0, again);
  FramePtr out(av_frame_alloc());
  {
    FrameSizer sizer(1000);
    ASSERT_EQ(sizer.add(in.get()), 0);
    ASSERT_EQ(sizer.get(out.get()), 0);
    // The second get reuses the same AVFrame and replaces the first result. It yields samples 1000
    // to 1999, which neither start nor end with the input frame.
    ASSERT_EQ(sizer.get(out.get()), 0);
  }
  in.reset();
  ASSERT_EQ(out->nb_samples, 1000);
  EXPECT_EQ(out->pts, 1000);
  for (int plane = 0; plane < 2; ++plane) {
    // The expected samples start 1000 x 4 = 4000 bytes into each plane of the twin.
    EXPECT_EQ(std::memcmp(out->extended_data[plane],
                          copy->extended_data[plane] + 1000 * sizeof(float), 1000 * sizeof(float)),
              0);
  }
}

}  // namespace framesizertest
}  // namespace plenkor
