// Media for the decode tests, made by the ffmpeg program from generated
// signals in a temporary folder that goes with the object, and helpers for
// fragmented MP4 and float frames.
#pragma once

#include "support/MediaTool.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
struct AVFrame;
}

namespace plenkor {
namespace test {

// The decode tests' media folder ("plenkor-decode-…").
class DecodeMedia : public MediaFolder {
 public:
  DecodeMedia() : MediaFolder("plenkor-decode") {}

  // AAC in fragmented MP4, fragments of about a second, of a 44100 Hz
  // stereo tone with that many samples.
  std::string makeFragmentedAac(const std::string& name, int64_t samples) const;
};

// A fragmented MP4 cut into its initialisation part (everything before the
// first "moof") and its media fragments (each "moof" with the boxes that
// follow it up to the next "moof").
struct FragmentedMp4 {
  std::string init;
  std::vector<std::string> fragments;
};
FragmentedMp4 splitFragmentedMp4(const std::string& bytes);

// An interleaved-or-planar float frame of a sine tone, stamped with the
// format; the caller frees it.
AVFrame* makeSineFrame(int sampleRate, int channels, int samples, int64_t pts, double amplitude,
                       double frequency);

// Root mean square over every sample of a float (planar or packed) frame.
double frameRms(const AVFrame& frame);

}  // namespace test
}  // namespace plenkor
