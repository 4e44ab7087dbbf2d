// Audio as the tests compare it, sample for sample: raw 32-bit float PCM (an
// ffmpeg "f32le" decode, a WAV device's data) read as samples, ffmpeg's
// stereo float decode of a file read the same way, and samples lined up by
// their first sound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// The native-endian 32-bit floats of raw PCM; a trailing partial sample is
// dropped.
std::vector<float> pcmFloats(const std::string& raw);

// ffmpeg's stereo 32-bit float decode of `path` (a rendered WAV, a media
// file) as samples; empty when ffmpeg decoded nothing.
std::vector<float> stereoFloatDecode(const std::string& path);

// The same decode resampled to `rate` as the engine resamples (the same
// resampler at its defaults): `leadIn` samples at the start left out first,
// and all after the next `kept` (when above 0), at the file's own rate.
// Empty when ffmpeg decoded nothing.
std::vector<float> stereoFloatDecodeAt(const std::string& path, int rate, int64_t leadIn = 0,
                                       int64_t kept = 0);

// The number of samples before the first one that is not exactly 0.
size_t leadingSilence(const std::vector<float>& samples);

// The samples from the first one that is not exactly 0 on: rendered output
// and a decode lined up by their first sound.
std::vector<float> withoutLeadingSilence(std::vector<float> samples);

// Stereo samples from the first frame in which anything sounds: the same,
// with the two channels kept in their places.
std::vector<float> withoutLeadingSilentFrames(std::vector<float> samples);

// The largest difference between two sample runs over the samples both have,
// and the sample where it lies (0 and 0 when they share none).
struct SampleDifference {
  double largest = 0.0;
  size_t at = 0;
};
SampleDifference largestDifference(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace test
}  // namespace plenkor
