// Media for the local-track tests, made by the ffmpeg program from generated
// tones in a temporary folder that goes with the object, and what ffprobe
// says about it. Programs run without a shell, so any file name is safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

class LocalMedia {
 public:
  LocalMedia();
  ~LocalMedia();
  LocalMedia(const LocalMedia&) = delete;
  LocalMedia& operator=(const LocalMedia&) = delete;

  const std::filesystem::path& folder() const { return mFolder; }

  // Runs "ffmpeg -nostdin -v error -y <arguments> <folder>/<name>" and returns
  // the path, or an empty string when ffmpeg failed. The name may hold
  // sub-folders, which are created.
  std::string make(const std::string& name, const std::vector<std::string>& arguments) const;

  // A sine tone of that many seconds at the rate, in stereo, encoded into the
  // file's format (by its extension) with the extra arguments.
  std::string makeTone(const std::string& name, int sampleRate, double seconds,
                       const std::vector<std::string>& extra = {}) const;

 private:
  std::filesystem::path mFolder;
};

// "file://" and the absolute path with every byte other than letters, digits,
// "-._~/" written as a %XX escape.
std::string fileUri(const std::string& path);

// The samples per channel that ffprobe decodes from the first audio stream,
// cut at the end the container gives that stream (its start plus its
// duration, else the container's duration); -1 when ffprobe failed.
int64_t ffprobeSampleCount(const std::string& path);

// The duration in whole ms as ffprobe gives it: the stream's, else the
// container's; 0 when it gives neither.
int64_t ffprobeDurationMs(const std::string& path);

// The pts of every packet of the first audio stream, in its time base.
std::vector<int64_t> ffprobePacketPts(const std::string& path);

// How many of this process's open file descriptors refer to the path.
int openDescriptorsFor(const std::string& path);

}  // namespace test
}  // namespace plenkor
