// Media for the decode tests, made by the ffmpeg program from generated
// signals in a temporary folder that goes with the object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
struct AVFrame;
}

namespace plenkor {
namespace test {

class DecodeMedia {
 public:
  DecodeMedia();
  ~DecodeMedia();
  DecodeMedia(const DecodeMedia&) = delete;
  DecodeMedia& operator=(const DecodeMedia&) = delete;

  // Runs "ffmpeg -v error -y <arguments> <folder>/<name>" and returns the
  // path, or an empty string when ffmpeg failed.
  std::string make(const std::string& name, const std::string& arguments) const;
  std::string path(const std::string& name) const;

  // AAC in fragmented MP4, fragments of about a second, of a 44100 Hz
  // stereo tone with that many samples.
  std::string makeFragmentedAac(const std::string& name, int64_t samples) const;

  // A sine tone of that many samples at the rate, as stereo.
  static std::string sineInput(int sampleRate, int64_t samples, int frequency = 440);

 private:
  std::filesystem::path mFolder;
};

std::string readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::string& bytes);

// A fragmented MP4 cut into its initialisation part (everything before the
// first "moof") and its media fragments (each "moof" with the boxes that
// follow it up to the next "moof").
struct FragmentedMp4 {
  std::string init;
  std::vector<std::string> fragments;
};
FragmentedMp4 splitFragmentedMp4(const std::string& bytes);

// Samples per channel of the first audio stream as the ffmpeg program decodes
// it (with the container's own trimming applied); -1 on failure.
int64_t ffmpegSampleCount(const std::string& path);
// Packet pts values of the first audio stream, in its time base.
std::vector<int64_t> ffprobePacketPts(const std::string& path);

// An interleaved-or-planar float frame of a sine tone, stamped with the
// format; the caller frees it.
AVFrame* makeSineFrame(int sampleRate, int channels, int samples, int64_t pts, double amplitude,
                       double frequency);

// Root mean square over every sample of a float (planar or packed) frame.
double frameRms(const AVFrame& frame);

}  // namespace test
}  // namespace plenkor
