// What the DASH quality-switch tests share: each representation as ffmpeg
// decodes it, the rendered output matched to them 1024-sample frame by frame,
// and the output frames where fragments start.
#pragma once

#include "support/MediaTool.h"

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {

// ffmpeg's AAC encoder puts one frame of lead-in before the audio.
constexpr size_t kDashSwitchAacFrame = 1024;
// The same decoder on the same packets: only float rounding differs.
constexpr float kDashSwitchCodecNoise = 1e-4f;

std::vector<float> dashSwitchFloats(const std::string& raw);

// One representation made whole (initialisation segment, then its segments
// in number order) and decoded by ffmpeg to stereo floats, without the
// encoder's lead-in and the padding after the source's `frames` samples.
// Empty when the files are missing or decode short.
std::vector<float> dashSwitchRepresentationDecode(const MediaFolder& media, const std::string& folder,
                                                  const std::string& name, const std::string& representation,
                                                  size_t frames);

// The rendered WAV file as stereo floats, from its first sound on.
std::vector<float> dashSwitchHeard(const std::string& wavPath);

// Which representation each output frame (1024 stereo samples, counted from
// the source's start) is: the one within codec noise, -1 where none is.
// `lead` is the silence at the source's start that `heard` lacks.
struct DashSwitchFrame {
  int representation;
  float difference;
};
std::vector<DashSwitchFrame> dashSwitchFrames(const std::vector<float>& heard,
                                              const std::vector<std::vector<float>>& representations,
                                              size_t lead);

// The largest difference in one output frame between what was heard and a
// representation.
float dashSwitchFrameDifference(const std::vector<float>& heard, const std::vector<float>& representation,
                                size_t lead, size_t frame);

// Runs of equal matches: representation, first frame.
std::vector<std::pair<int, size_t>> dashSwitchRuns(const std::vector<DashSwitchFrame>& frames);
std::string dashSwitchRunsText(const std::vector<std::pair<int, size_t>>& runs,
                               const std::vector<DashSwitchFrame>& frames);

// The output frame where each fragment starts (from the decode times in the
// lowest representation's fragment headers), with its segment file suffix.
// Empty when a fragment has no readable decode time.
std::map<size_t, std::string> dashSwitchFragmentStarts(const std::string& folder, const std::string& name);

// The number of silent samples at the start of a decode.
size_t dashSwitchLead(const std::vector<float>& decoded);

}  // namespace test
}  // namespace plenkor
