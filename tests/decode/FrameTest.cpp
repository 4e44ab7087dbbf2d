/*
 * Checks how a Frame takes over decoded audio from an AVFrame: sample type and layout, the samples
 * dropped for a negative time stamp, and who owns the memory. The tests make FFmpeg frames with a
 * known byte pattern, hand them to assignFromAVFrame and compare the Frame's planes with the
 * source bytes expected there. Several refill one Frame, because a refill has to replace the
 * layout and let go of the buffers held before. Reference counts and plane addresses tell shared
 * memory from copied memory.
 */
#include "decode/Frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace {

// av_frame_free takes the address of the pointer and nulls it; here that is the parameter, a copy,
// so the unique_ptr's own pointer is not touched.
struct FrameRelease {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using AVFramePtr = std::unique_ptr<AVFrame, FrameRelease>;

// A real FFmpeg frame whose every byte tells its plane and offset, so a copy
// from the wrong place shows.
AVFramePtr makeSource(AVSampleFormat format, int channels, int samples, int64_t pts,
                      int rate = 44100) {
  AVFramePtr frame(av_frame_alloc());
  frame->format = format;
  frame->nb_samples = samples;
  frame->sample_rate = rate;
  frame->pts = pts;
  av_channel_layout_default(&frame->ch_layout, channels);
  // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros return without a value and so do
  // not compile in a function that returns one.
  EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int planes = planar ? channels : 1;
  const size_t planeBytes = static_cast<size_t>(samples) *
                            static_cast<size_t>(av_get_bytes_per_sample(format)) *
                            static_cast<size_t>(planar ? 1 : channels);
  for (int plane = 0; plane < planes; ++plane) {
    for (size_t i = 0; i < planeBytes; ++i) {
      // The pattern repeats every 256 bytes: offset 0 gives 0 in plane 0 and 31 in plane 1, and so
      // does offset 256. A shift by a multiple of 256 bytes would go unnoticed; the skips tested
      // below, 1200 and 400 bytes, are not such multiples.
      frame->extended_data[plane][i] =
          static_cast<uint8_t>((i * 7 + static_cast<size_t>(plane) * 31) & 0xFF);
    }
  }
  return frame;
}

// The offset is in bytes, not samples. The result is a copy, so it can still be compared after the
// source frame is freed.
std::vector<uint8_t> planeBytes(const AVFrame& source, int plane, size_t offset, size_t bytes) {
  const uint8_t* start = source.extended_data[plane] + offset;
  return std::vector<uint8_t>(start, start + bytes);
}

// Takes no offset: dropped priming samples must already be left out of the plane pointer the Frame
// hands out.
std::vector<uint8_t> planeBytes(const Frame& frame, size_t plane, size_t bytes) {
  const uint8_t* start = frame.getPlanes()[plane];
  return std::vector<uint8_t>(start, start + bytes);
}

// Values that differ from a default AudioAttributes, so that a field left unassigned shows up in
// the comparison.
AudioAttributes someAttributes() {
  AudioAttributes attributes;
  attributes.audioQuality = PlayerAudioQuality::HD44;
  attributes.bitrate = 256000;
  attributes.sampleRate = 44100;
  return attributes;
}

TEST(FrameTest, NewFrameIsEmpty) {
  const Frame frame;
  EXPECT_EQ(frame.getTrackSequenceId(), 0);
  EXPECT_EQ(frame.getPosition(), 0);
  EXPECT_EQ(frame.getDuration(), 0);
  EXPECT_EQ(frame.getSampleCount(), 0);
  EXPECT_EQ(frame.getSampleRate(), 0);
  EXPECT_EQ(frame.getChannelCount(), 0);
  // An empty frame still names a sample type, so callers should go by the sample or plane count to
  // tell whether it holds audio.
  EXPECT_EQ(frame.getSampleType(), Frame::SampleType::kS16);
  EXPECT_FALSE(frame.isInterleaved());
  EXPECT_EQ(frame.getPlaneCount(), 0u);
  EXPECT_TRUE(frame.getAudioAttributes() == AudioAttributes{});
}

TEST(FrameTest, PlanarFloatStereoKeepsOnePlanePerChannel) {
  const AVFramePtr source = makeSource(AV_SAMPLE_FMT_FLTP, 2, 1024, 0);
  Frame frame;
  frame.assignFromAVFrame(7, 1500, 180000, someAttributes(), *source);

  EXPECT_EQ(frame.getTrackSequenceId(), 7);
  EXPECT_EQ(frame.getPosition(), 1500);
  EXPECT_EQ(frame.getDuration(), 180000);
  EXPECT_TRUE(frame.getAudioAttributes() == someAttributes());
  EXPECT_EQ(frame.getSampleCount(), 1024);
  EXPECT_EQ(frame.getSampleRate(), 44100);
  EXPECT_EQ(frame.getChannelCount(), 2);
  EXPECT_EQ(frame.getSampleType(), Frame::SampleType::kFloat);
  EXPECT_FALSE(frame.isInterleaved());
  ASSERT_EQ(frame.getPlaneCount(), 2u);
  for (int plane = 0; plane < 2; ++plane) {
    EXPECT_EQ(planeBytes(frame, static_cast<size_t>(plane), 4096),
              planeBytes(*source, plane, 0, 4096));
  }
  // The size of one plane: 1024 samples x 4 bytes, without the channel count.
  EXPECT_EQ(frame.getPlaneSize(1024), 4096u);
}

TEST(FrameTest, InterleavedS16StereoKeepsOnePlane) {
  const AVFramePtr source = makeSource(AV_SAMPLE_FMT_S16, 2, 1024, 0);
  Frame frame;
  frame.assignFromAVFrame(1, 0, 0, {}, *source);
  EXPECT_EQ(frame.getSampleType(), Frame::SampleType::kS16);
  EXPECT_TRUE(frame.isInterleaved());
  ASSERT_EQ(frame.getPlaneCount(), 1u);
  // The interleaved size covers both channels: 1024 samples x 2 channels x 2 bytes.
  EXPECT_EQ(frame.getInterleavedSize(1024), 4096u);
  EXPECT_EQ(planeBytes(frame, 0, 4096), planeBytes(*source, 0, 0, 4096));
}

TEST(FrameTest, SampleTypesAndByteSizes) {
  struct Case {
    AVSampleFormat format;
    Frame::SampleType type;
    size_t bytes;
  };
  const Case cases[] = {
      {AV_SAMPLE_FMT_U8, Frame::SampleType::kU8, 1},
      {AV_SAMPLE_FMT_U8P, Frame::SampleType::kU8, 1},
      {AV_SAMPLE_FMT_S16, Frame::SampleType::kS16, 2},
      {AV_SAMPLE_FMT_S16P, Frame::SampleType::kS16, 2},
      {AV_SAMPLE_FMT_S32, Frame::SampleType::kS32, 4},
      {AV_SAMPLE_FMT_S32P, Frame::SampleType::kS32, 4},
      {AV_SAMPLE_FMT_FLT, Frame::SampleType::kFloat, 4},
      {AV_SAMPLE_FMT_FLTP, Frame::SampleType::kFloat, 4},
      {AV_SAMPLE_FMT_DBL, Frame::SampleType::kDouble, 8},
      {AV_SAMPLE_FMT_DBLP, Frame::SampleType::kDouble, 8},
  };
  for (const Case& c : cases) {
    // Three channels keep the layouts apart: planar data gives 3 planes, interleaved data gives 1
    // plane three times as large. For S16 and 100 samples that is 200 bytes a plane against 600 in
    // one.
    const AVFramePtr source = makeSource(c.format, 3, 100, 0);
    Frame frame;
    frame.assignFromAVFrame(1, 0, 0, {}, *source);
    EXPECT_EQ(frame.getSampleType(), c.type) << c.format;
    EXPECT_EQ(frame.getBytesPerSample(), c.bytes) << c.format;
    const bool planar = av_sample_fmt_is_planar(c.format) != 0;
    ASSERT_EQ(frame.getPlaneCount(), planar ? 3u : 1u) << c.format;
    const size_t bytes = planar ? frame.getPlaneSize(100) : frame.getInterleavedSize(100);
    EXPECT_EQ(bytes, 100 * c.bytes * (planar ? 1 : 3)) << c.format;
    for (size_t plane = 0; plane < frame.getPlaneCount(); ++plane) {
      EXPECT_EQ(planeBytes(frame, plane, bytes),
                planeBytes(*source, static_cast<int>(plane), 0, bytes))
          << c.format;
    }
  }
  // A value that is none of the types above answers 0 bytes instead of throwing, unlike
  // sampleTypeOf for a format it does not know.
  EXPECT_EQ(Frame::bytesPerSample(static_cast<Frame::SampleType>(5)), 0u);
}

TEST(FrameTest, NegativeTimestampDropsPrimingSamples) {
  // Planar: each plane starts 300 samples in.
  const AVFramePtr planar = makeSource(AV_SAMPLE_FMT_FLTP, 2, 1024, -300);
  Frame frame;
  frame.assignFromAVFrame(1, 0, 0, {}, *planar);
  // The time stamp counts samples, so -300 drops the first 300 and leaves 1024 - 300 = 724.
  EXPECT_EQ(frame.getSampleCount(), 724);
  ASSERT_EQ(frame.getPlaneCount(), 2u);
  for (int plane = 0; plane < 2; ++plane) {
    EXPECT_EQ(planeBytes(frame, static_cast<size_t>(plane), 724 * 4),
              planeBytes(*planar, plane, 300 * 4, 724 * 4));
  }

  // Interleaved: the one plane starts at byte 300 x channels x bytes per sample.
  const AVFramePtr interleaved = makeSource(AV_SAMPLE_FMT_S16, 2, 1024, -300);
  frame.assignFromAVFrame(1, 0, 0, {}, *interleaved);
  EXPECT_EQ(frame.getSampleCount(), 724);
  ASSERT_EQ(frame.getPlaneCount(), 1u);
  EXPECT_EQ(planeBytes(frame, 0, 724 * 2 * 2),
            planeBytes(*interleaved, 0, 300 * 2 * 2, 724 * 2 * 2));
}

TEST(FrameTest, TimestampBeforeTheWholeFrameDropsEverything) {
  // -1024 is the edge case, where exactly the whole frame is dropped. The last value is the
  // smallest 32-bit integer, whose negation no longer fits 32 bits, so the number of samples to
  // drop must be limited to the frame's size in 64-bit arithmetic.
  for (int64_t pts : {int64_t{-5000}, int64_t{-1024}, int64_t{-1} - INT32_MAX}) {
    const AVFramePtr source = makeSource(AV_SAMPLE_FMT_FLTP, 2, 1024, pts);
    Frame frame;
    frame.assignFromAVFrame(1, 0, 0, {}, *source);
    EXPECT_EQ(frame.getSampleCount(), 0) << pts;
    // The planes are still there with zero samples, so a plane count above 0 does not mean there
    // is audio to play.
    ASSERT_EQ(frame.getPlaneCount(), 2u) << pts;
    EXPECT_EQ(frame.getPlaneSize(static_cast<size_t>(frame.getSampleCount())), 0u);
  }
}

TEST(FrameTest, FrameWithoutTimestampKeepsAllSamples) {
  // AV_NOPTS_VALUE is the smallest 64-bit integer and therefore negative. It has to be told apart
  // from a real time stamp, or the whole frame would be dropped as priming.
  const AVFramePtr source = makeSource(AV_SAMPLE_FMT_FLTP, 2, 1024, AV_NOPTS_VALUE);
  Frame frame;
  frame.assignFromAVFrame(1, 0, 0, {}, *source);
  EXPECT_EQ(frame.getSampleCount(), 1024);
  EXPECT_EQ(planeBytes(frame, 1, 4096), planeBytes(*source, 1, 0, 4096));
}

TEST(FrameTest, RefillSwitchesLayout) {
  Frame frame;
  const AVFramePtr planar = makeSource(AV_SAMPLE_FMT_FLTP, 2, 1024, 0);
  frame.assignFromAVFrame(1, 0, 0, {}, *planar);
  ASSERT_EQ(frame.getPlaneCount(), 2u);

  const AVFramePtr interleaved = makeSource(AV_SAMPLE_FMT_FLT, 2, 1024, 0);
  frame.assignFromAVFrame(2, 23, 0, {}, *interleaved);
  EXPECT_TRUE(frame.isInterleaved());
  // The second plane of the planar fill must be gone, or a reader that walks the planes would
  // still find the old frame's data.
  ASSERT_EQ(frame.getPlaneCount(), 1u);
  EXPECT_EQ(frame.getTrackSequenceId(), 2);
  EXPECT_EQ(frame.getPosition(), 23);
  EXPECT_EQ(planeBytes(frame, 0, 8192), planeBytes(*interleaved, 0, 0, 8192));

  // And back to planar with another channel count.
  const AVFramePtr mono = makeSource(AV_SAMPLE_FMT_S16P, 1, 256, 0);
  frame.assignFromAVFrame(3, 0, 0, {}, *mono);
  // One channel gives one plane in either layout, so isInterleaved has to follow the sample format
  // and not the plane count.
  EXPECT_FALSE(frame.isInterleaved());
  ASSERT_EQ(frame.getPlaneCount(), 1u);
  EXPECT_EQ(frame.getChannelCount(), 1);
  EXPECT_EQ(planeBytes(frame, 0, 512), planeBytes(*mono, 0, 0, 512));
}

// Decoded frames come in reference-counted buffers: the Frame shares them
// instead of copying, keeps them alive after the source is gone, and lets
// them go when it is refilled or destroyed.
TEST(FrameTest, SharesCountedBuffersUntilRefilled) {
  for (AVSampleFormat format : {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16}) {
    AVFramePtr source = makeSource(format, 2, 1024, -100);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    // 100 samples are dropped: 100 x 4 bytes in each float plane, or 100 x 2 channels x 2 bytes
    // interleaved. Both come to 400 bytes and leave 924 samples.
    const size_t skip = planar ? 100 * 4 : 100 * 2 * 2;
    const size_t bytes = planar ? 924 * 4 : 924 * 2 * 2;
    // Copied out now, because the source is freed before the comparison.
    std::vector<std::vector<uint8_t>> expected;
    for (int plane = 0; plane < (planar ? 2 : 1); ++plane) {
      expected.push_back(planeBytes(*source, plane, skip, bytes));
    }
    // A reference of the test's own keeps the buffer countable after the source and the Frame have
    // let go of it. It adds one to each count read below.
    AVBufferRef* buffer = av_buffer_ref(source->buf[0]);
    auto frame = std::make_unique<Frame>();
    frame->assignFromAVFrame(1, 0, 0, {}, *source);
    // The same address, moved on by the dropped samples, shows that nothing was copied.
    EXPECT_EQ(frame->getPlanes()[0], source->extended_data[0] + skip) << format;
    // Three holders: the source, the Frame and the test. Freeing the source leaves 2, and
    // refilling the Frame leaves 1.
    EXPECT_EQ(av_buffer_get_ref_count(buffer), 3) << format;

    source.reset();
    ASSERT_EQ(frame->getPlaneCount(), expected.size()) << format;
    for (size_t plane = 0; plane < expected.size(); ++plane) {
      EXPECT_EQ(planeBytes(*frame, plane, bytes), expected[plane]) << format;
    }
    EXPECT_EQ(av_buffer_get_ref_count(buffer), 2) << format;

    const AVFramePtr next = makeSource(format, 2, 512, 0);
    frame->assignFromAVFrame(2, 0, 0, {}, *next);
    EXPECT_EQ(av_buffer_get_ref_count(buffer), 1) << format;
    // Held by next itself and by the Frame; destroying the Frame below brings it back to 1.
    EXPECT_EQ(av_buffer_get_ref_count(next->buf[0]), 2) << format;
    frame.reset();
    EXPECT_EQ(av_buffer_get_ref_count(next->buf[0]), 1) << format;
    av_buffer_unref(&buffer);
  }
}

// A source whose planes are plain memory, owned by its maker, is copied; a
// refill no larger than before reuses the Frame's memory.
TEST(FrameTest, CopiesUncountedSamplesIntoReusedMemory) {
  // 1024 samples x 2 channels x 4 bytes, the size describe relies on for its first use; the second
  // buffer is half as large, so the refill fits in the memory of the first.
  std::vector<uint8_t> first(1024 * 2 * 4);
  std::vector<uint8_t> second(512 * 2 * 4);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 3);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 5 + 1);
  // Sets the data pointers but no buf entry, so the frame has nothing to count and the Frame
  // cannot keep these samples alive by reference. The vectors own the memory and must outlive the
  // AVFrame's use of it.
  const auto describe = [](AVFrame& frame, std::vector<uint8_t>& bytes, int samples) {
    frame.format = AV_SAMPLE_FMT_FLT;
    frame.nb_samples = samples;
    frame.sample_rate = 48000;
    frame.pts = 0;
    av_channel_layout_default(&frame.ch_layout, 2);
    frame.data[0] = bytes.data();
    frame.extended_data = frame.data;
  };
  AVFramePtr source(av_frame_alloc());
  describe(*source, first, 1024);
  Frame frame;
  frame.assignFromAVFrame(1, 0, 0, {}, *source);
  const uint8_t* before = frame.getPlanes()[0];
  // A different address means a copy. Sharing it would leave the Frame pointing into memory that
  // its owner may change or free.
  EXPECT_NE(before, first.data());
  EXPECT_EQ(planeBytes(frame, 0, first.size()), first);

  describe(*source, second, 512);
  frame.assignFromAVFrame(1, 0, 0, {}, *source);
  // 4096 bytes fit into the 8192 already there, so the address stays the same while the content is
  // replaced. A plane pointer kept from before the refill now reads the new samples.
  EXPECT_EQ(frame.getPlanes()[0], before);
  EXPECT_EQ(planeBytes(frame, 0, second.size()), second);
  // The source goes before the memory it described.
  source.reset();
}

TEST(FrameTest, SixtyFourBitIntegerSamplesAreRefused) {
  for (AVSampleFormat format : {AV_SAMPLE_FMT_S64, AV_SAMPLE_FMT_S64P}) {
    const AVFramePtr source = makeSource(format, 2, 64, 0);
    Frame frame;
    // Caught by hand rather than with EXPECT_THROW, because the message is checked too, and so are
    // the fields of the Frame after the refusal.
    try {
      frame.assignFromAVFrame(9, 100, 200, someAttributes(), *source);
      ADD_FAILURE() << "no exception for " << format;
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Invalid sample type; frame should have failed construction");
    }
    // The track fields were taken before the refusal; no sample was copied.
    EXPECT_EQ(frame.getTrackSequenceId(), 9);
    EXPECT_EQ(frame.getPlaneCount(), 0u);
  }
  EXPECT_THROW(Frame::sampleTypeOf(AV_SAMPLE_FMT_NONE), std::runtime_error);
  // hasSampleType answers the question without an exception, so a caller can test a format before
  // assignFromAVFrame would refuse it.
  EXPECT_FALSE(Frame::hasSampleType(AV_SAMPLE_FMT_S64));
  EXPECT_TRUE(Frame::hasSampleType(AV_SAMPLE_FMT_DBLP));
}

}  // namespace
}  // namespace plenkor
