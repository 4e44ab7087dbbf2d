/*
 * Turns ffmpeg decodes into float vectors and compares them sample by sample. Both decoders end in
 * pcmFloats, one from ffmpeg's captured output, the other through a file on disk, and both
 * trimmers cut at the count leadingSilence gives.
 */
#include "support/PcmSamples.h"

#include "support/MediaTool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plenkor {
namespace test {

std::vector<float> pcmFloats(const std::string& raw) {
  std::vector<float> samples(raw.size() / sizeof(float));
  // Copied because a string's bytes need not be aligned for float; the guard keeps a possibly null
  // data() out of memcpy.
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<float> stereoFloatDecode(const std::string& path) {
  return pcmFloats(ffmpegDecodeRaw(path, "f32le", 2));
}

std::vector<float> stereoFloatDecodeAt(const std::string& path, int rate, int64_t leadIn,
                                       int64_t kept) {
  // Written beside the source and left there, so that folder must be writable; a repeat at the
  // same rate overwrites it.
  const std::string raw = path + "." + std::to_string(rate) + ".f32";
  std::string trim = "atrim=start_sample=" + std::to_string(leadIn);
  // end_sample counts from the stream's start, not from leadIn: leadIn 1000 and kept 500 give
  // 1500.
  if (kept > 0) trim += ":end_sample=" + std::to_string(leadIn + kept);
  if (!runFfmpeg(
           {"-i", path, "-af", trim, "-f", "f32le", "-ac", "2", "-ar", std::to_string(rate), raw})
           .succeeded()) {
    return {};
  }
  return pcmFloats(readFileBytes(raw));
}

size_t leadingSilence(const std::vector<float>& samples) {
  return static_cast<size_t>(
      std::find_if(samples.begin(), samples.end(), [](float sample) { return sample != 0.0f; }) -
      samples.begin());
}

std::vector<float> withoutLeadingSilence(std::vector<float> samples) {
  samples.erase(samples.begin(),
                samples.begin() + static_cast<std::ptrdiff_t>(leadingSilence(samples)));
  return samples;
}

std::vector<float> withoutLeadingSilentFrames(std::vector<float> samples) {
  // Rounds down to an even index: 7 silent samples become 6, so left stays first.
  const size_t firstFrame = leadingSilence(samples) & ~size_t{1};
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(firstFrame));
  return samples;
}

SampleDifference largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
  SampleDifference found;
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const double difference = std::abs(static_cast<double>(a[i]) - b[i]);
    // Strictly greater, so the earliest of equal differences is reported.
    if (difference > found.largest) {
      found.largest = difference;
      found.at = i;
    }
  }
  return found;
}

}  // namespace test
}  // namespace plenkor
