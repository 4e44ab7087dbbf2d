#include "support/WavOutput.h"

#include "support/MediaTool.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace plenkor {
namespace test {
namespace {

std::vector<float> stereoSamples(const std::string& wavPath) {
  const std::string raw = ffmpegDecodeRaw(wavPath, "f32le", 2);
  std::vector<float> samples(raw.size() / sizeof(float) / 2 * 2);
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace

int64_t wavFramesFromFirstSound(const std::string& wavPath) {
  const std::vector<float> samples = stereoSamples(wavPath);
  if (samples.empty()) return -1;
  const auto first =
      std::find_if(samples.begin(), samples.end(), [](float sample) { return sample != 0.0f; });
  const auto firstFrame = (first - samples.begin()) / 2;
  return static_cast<int64_t>(samples.size() / 2) - firstFrame;
}

int64_t wavSoundingFrames(const std::string& wavPath) {
  const std::vector<float> samples = stereoSamples(wavPath);
  if (samples.empty()) return -1;
  int64_t frames = 0;
  for (size_t i = 0; i < samples.size(); i += 2) {
    if (samples[i] != 0.0f || samples[i + 1] != 0.0f) ++frames;
  }
  return frames;
}

int64_t wavLastSoundingRun(const std::string& wavPath) {
  const std::vector<float> samples = stereoSamples(wavPath);
  if (samples.empty()) return -1;
  int64_t run = 0;
  bool ended = false;
  for (size_t i = samples.size(); i >= 2 && !ended; i -= 2) {
    const bool sounding = samples[i - 2] != 0.0f || samples[i - 1] != 0.0f;
    if (sounding) ++run;
    ended = !sounding && run > 0;
  }
  return run;
}

}  // namespace test
}  // namespace plenkor
