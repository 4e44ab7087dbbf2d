// Frames made the way the pipeline makes them (from an FFmpeg frame), with
// sample bytes that tell every frame and every sample apart.
#pragma once

#include "decode/Frame.h"

#include <plenkor/AudioAttributes.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace plenkor {
namespace test {

struct TestFrameShape {
  int32_t trackId = 1;
  int32_t position = 0;  // ms
  int64_t duration = 60000;
  int samples = 1024;
  int channels = 2;
  AVSampleFormat format = AV_SAMPLE_FMT_S16;
  int sampleRate = 48000;
  uint8_t seed = 0;  // first byte of the pattern
  AudioAttributes attributes{};
};

// Byte i of plane p holds seed + 7 * p + i (mod 256).
inline void fillPattern(AVFrame& frame, uint8_t seed) {
  const int planes = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format))
                         ? frame.ch_layout.nb_channels
                         : 1;
  const int bytes =
      av_samples_get_buffer_size(nullptr, frame.ch_layout.nb_channels, frame.nb_samples,
                                 static_cast<AVSampleFormat>(frame.format), 1) /
      planes;
  for (int plane = 0; plane < planes; ++plane) {
    for (int i = 0; i < bytes; ++i) {
      frame.extended_data[plane][i] = static_cast<uint8_t>(seed + 7 * plane + i);
    }
  }
}

inline void fillFrame(Frame& target, const TestFrameShape& shape) {
  AVFrame* source = av_frame_alloc();
  if (source == nullptr) throw std::bad_alloc();
  source->format = shape.format;
  source->nb_samples = shape.samples;
  source->sample_rate = shape.sampleRate;
  av_channel_layout_default(&source->ch_layout, shape.channels);
  if (shape.samples > 0 && av_frame_get_buffer(source, 0) < 0) {
    av_frame_free(&source);
    throw std::runtime_error("av_frame_get_buffer failed");
  }
  source->pts = 0;
  if (shape.samples > 0) fillPattern(*source, shape.seed);
  target.assignFromAVFrame(shape.trackId, shape.position, shape.duration, shape.attributes,
                           *source);
  av_frame_free(&source);
}

inline std::shared_ptr<Frame> makeFrame(const TestFrameShape& shape) {
  auto frame = std::make_shared<Frame>();
  fillFrame(*frame, shape);
  return frame;
}

// The end-of-sequence marker: a Frame that was never filled.
inline std::shared_ptr<Frame> makeEndMarker() { return std::make_shared<Frame>(); }

// The interleaved bytes of a frame, as the device expects them.
inline std::vector<uint8_t> interleavedBytes(const Frame& frame) {
  const size_t bytesPerSample = frame.getBytesPerSample();
  const auto channels = static_cast<size_t>(frame.getChannelCount());
  const auto samples = static_cast<size_t>(frame.getSampleCount());
  std::vector<uint8_t> bytes(samples * channels * bytesPerSample);
  if (frame.isInterleaved()) {
    std::copy(frame.getPlanes()[0], frame.getPlanes()[0] + bytes.size(), bytes.begin());
    return bytes;
  }
  for (size_t s = 0; s < samples; ++s) {
    for (size_t c = 0; c < channels; ++c) {
      std::copy(frame.getPlanes()[c] + s * bytesPerSample,
                frame.getPlanes()[c] + (s + 1) * bytesPerSample,
                bytes.begin() + (s * channels + c) * bytesPerSample);
    }
  }
  return bytes;
}

}  // namespace test
}  // namespace plenkor
