#include "support/PcmSamples.h"

#include "support/MediaTool.h"

#include <algorithm>
#include <cstring>

namespace plenkor {
namespace test {

std::vector<float> pcmFloats(const std::string& raw) {
  std::vector<float> samples(raw.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<float> stereoFloatDecode(const std::string& path) {
  return pcmFloats(ffmpegDecodeRaw(path, "f32le", 2));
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
  const size_t firstFrame = leadingSilence(samples) & ~size_t{1};
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(firstFrame));
  return samples;
}

}  // namespace test
}  // namespace plenkor
