// The sample played when no track is given: one generated signal (a gliding
// tone with a slow tremolo) cut at a point inside a wave period into two FLAC
// tracks, so that any gap or click at the join can be heard. Made by the
// ffmpeg program, started without a shell.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace plenkor {
namespace play {

class BuiltInSample {
 public:
  static constexpr int kSampleRate = 48000;
  // The first track ends here; the second starts with the next sample.
  static constexpr long kCutSample = 3 * kSampleRate + 12345;
  static constexpr long kTotalSamples = 7 * kSampleRate;

  struct Track {
    std::string path;
    std::string name;
  };

  // The two tracks, made in the folder; empty with `error` set when ffmpeg
  // cannot be run or fails.
  static std::vector<Track> make(const std::filesystem::path& folder, std::string& error);
};

}  // namespace play
}  // namespace plenkor
