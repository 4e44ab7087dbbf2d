/*
 * Measures a rendered WAV by decoding it to interleaved stereo floats and counting frames, two
 * samples each. Silence means exactly 0.0 in both channels, and an empty decode gives -1.
 */
#include "support/WavOutput.h"

#include "support/PcmSamples.h"

#include <vector>

namespace plenkor {
namespace test {
namespace {

// Whole stereo frames only.
std::vector<float> stereoSamples(const std::string& wavPath) {
  std::vector<float> samples = stereoFloatDecode(wavPath);
  samples.resize(samples.size() / 2 * 2);
  return samples;
}

}  // namespace

int64_t wavFramesFromFirstSound(const std::string& wavPath) {
  const std::vector<float> samples = stereoSamples(wavPath);
  if (samples.empty()) return -1;
  // Rounding down keeps the frame whose right sample sounds first: 5 silent samples give frame 2.
  const auto firstFrame = static_cast<int64_t>(leadingSilence(samples) / 2);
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
  // Walks back from the end, skipping trailing silence until a run starts, then stops at the first
  // silent frame before it. Sounding frames 1 1 0 1 1 1 0 give 3.
  for (size_t i = samples.size(); i >= 2 && !ended; i -= 2) {
    const bool sounding = samples[i - 2] != 0.0f || samples[i - 1] != 0.0f;
    if (sounding) ++run;
    ended = !sounding && run > 0;
  }
  return run;
}

}  // namespace test
}  // namespace plenkor
