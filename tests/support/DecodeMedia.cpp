/*
 * Makes, splits and measures audio for decoding tests. The AAC file is written with its audio in
 * fragments, the layout the splitter cuts into an initialisation part and separate moof-led
 * pieces. Sine frames and the RMS measure work on raw samples, without any file.
 */
#include "support/DecodeMedia.h"

#include <cmath>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace plenkor {
namespace test {
namespace {

// Each byte goes through uint8_t first, since a signed char of 0x80 or more would spread its sign
// over the higher bits. The caller ensures four bytes from `at`.
uint32_t readBigEndian32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

}  // namespace

std::string DecodeMedia::makeFragmentedAac(const std::string& name, int64_t samples) const {
  return make(name, joinArgs({sineInput(44100, samples),
                              {"-c:a", "aac", "-b:a", "128k", "-movflags",
                               "+empty_moov+default_base_moof+frag_keyframe", "-frag_duration",
                               "1000000"}}));
}

// Boxes before the first moof go to init, later ones to the newest fragment: ftyp, moov, moof,
// mdat, moof, mdat gives init and two fragments.
FragmentedMp4 splitFragmentedMp4(const std::string& bytes) {
  FragmentedMp4 result;
  std::string* current = &result.init;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = readBigEndian32(bytes, at);
    const std::string type = bytes.substr(at + 4, 4);
    // A size under 8 could leave `at` standing still, and a box running past the end is cut short;
    // both end the walk, keeping what was gathered.
    if (size < 8 || at + size > bytes.size()) break;
    if (type == "moof") {
      result.fragments.emplace_back();
      current = &result.fragments.back();
    }
    if (type != "mfra") current->append(bytes, at, size);
    at += size;
  }
  return result;
}

// The caller frees the frame. pts counts samples and sets the phase, so a frame at 1024 continues
// the wave of a 1024-sample frame at 0.
AVFrame* makeSineFrame(int sampleRate, int channels, int samples, int64_t pts, double amplitude,
                       double frequency) {
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = sampleRate;
  frame->nb_samples = samples;
  frame->pts = pts;
  av_channel_layout_default(&frame->ch_layout, channels);
  if (av_frame_get_buffer(frame, 0) < 0) {
    av_frame_free(&frame);
    return nullptr;
  }
  constexpr double kPi = 3.14159265358979323846;
  for (int c = 0; c < channels; ++c) {
    auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
    for (int i = 0; i < samples; ++i) {
      plane[i] =
          static_cast<float>(amplitude * std::sin(2 * kPi * frequency * (pts + i) / sampleRate));
    }
  }
  return frame;
}

double frameRms(const AVFrame& frame) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const int channels = frame.ch_layout.nb_channels;
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  const int planes = planar ? channels : 1;
  // Interleaved stereo of 1024 samples is one plane of 2048 values.
  const int perPlane = planar ? frame.nb_samples : frame.nb_samples * channels;
  double sum = 0;
  int64_t count = 0;
  for (int p = 0; p < planes; ++p) {
    for (int i = 0; i < perPlane; ++i) {
      double value = 0;
      if (format == AV_SAMPLE_FMT_FLT || format == AV_SAMPLE_FMT_FLTP) {
        value = reinterpret_cast<const float*>(frame.extended_data[p])[i];
      } else if (format == AV_SAMPLE_FMT_S16 || format == AV_SAMPLE_FMT_S16P) {
        value = reinterpret_cast<const int16_t*>(frame.extended_data[p])[i] / 32768.0;
      }
      sum += value * value;
      ++count;
    }
  }
  return count == 0 ? 0 : std::sqrt(sum / count);
}

}  // namespace test
}  // namespace plenkor
