// Test media made by the ffmpeg program, and what ffprobe and ffmpeg say
// about a file. Programs are started directly, never through a shell, so any
// file name or argument is passed as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {
namespace test {

// What a program run by runProgram did.
struct ProgramResult {
  // The exit code; -1 when the program could not be started or did not end
  // by exiting (a signal).
  int exitStatus = -1;
  // Everything it wrote to its standard output.
  std::string output;
  // Everything it wrote to its standard error (runProgramCapturingErrors only).
  std::string errors;
  // When each piece of `output` was read, as (where the piece ends in
  // `output`, milliseconds of the monotonic clock), in order: the clock the
  // loopback service stamps its journal with, so a line a program flushed
  // can be set beside what the service did meanwhile.
  std::vector<std::pair<size_t, double>> outputReadMs;

  // When the byte of `output` at `offset` had arrived (read no earlier than
  // the program wrote it); negative for an offset past the end.
  double readMsAt(size_t offset) const;

  bool succeeded() const { return exitStatus == 0; }
};

// Runs argv[0] (looked up on PATH) with the rest of argv as its arguments,
// without a shell, with /dev/null as standard input and the standard output
// captured; standard error goes where this process's goes. Waits for it.
ProgramResult runProgram(const std::vector<std::string>& argv);
// The same, with the standard error captured apart, in `errors`.
ProgramResult runProgramCapturingErrors(const std::vector<std::string>& argv);
// The same, with the standard error written into `output`, in the order the
// program wrote both.
ProgramResult runProgramMergingErrors(const std::vector<std::string>& argv);

// runProgram of "ffmpeg -nostdin -v error -y" followed by the arguments.
ProgramResult runFfmpeg(const std::vector<std::string>& arguments);

// The argument lists one after the other.
std::vector<std::string> joinArgs(std::initializer_list<std::vector<std::string>> parts);

// An ffmpeg input of a stereo sine tone of exactly that many samples per
// channel at the rate.
std::vector<std::string> sineInput(int sampleRate, int64_t samples, int frequency = 440);

// A temporary folder that goes with the object, and media made in it.
class MediaFolder {
 public:
  // The folder's name starts with the prefix (it shows which tests left a
  // folder behind after a crash).
  explicit MediaFolder(const std::string& prefix = "plenkor-media");
  ~MediaFolder();
  MediaFolder(const MediaFolder&) = delete;
  MediaFolder& operator=(const MediaFolder&) = delete;

  const std::filesystem::path& folder() const { return mFolder; }
  std::string path(const std::string& name) const;

  // Runs "ffmpeg -nostdin -v error -y <arguments> <folder>/<name>" and returns
  // the path, or an empty string when ffmpeg failed (its errors are on
  // standard error). The name may hold sub-folders, which are created.
  std::string make(const std::string& name, const std::vector<std::string>& arguments) const;

  // A 440 Hz sine tone of that many seconds at the rate, in stereo, encoded
  // into the file's format (by its extension) with the extra arguments.
  std::string makeTone(const std::string& name, int sampleRate, double seconds,
                       const std::vector<std::string>& extra = {}) const;

 private:
  std::filesystem::path mFolder;
};

// The whole file; empty when it cannot be read.
std::string readFileBytes(const std::string& path);
// Replaces the file with the bytes; false when it cannot be written.
bool writeFileBytes(const std::string& path, const std::string& bytes);

// Every byte of every top-level "mdat" box of the MP4 file XORed: the boxes
// that describe the stream stay readable, every packet is noise to the
// decoder (as after decryption with a wrong key). False when the file has no
// such box or cannot be rewritten.
bool scrambleMediaData(const std::string& path);

// "file://" and the absolute path with every byte other than letters, digits,
// "-._~/" written as a %XX escape.
std::string fileUri(const std::string& path);

// The text with every byte other than letters, digits, "-._~" and the bytes
// in `keep` written as a %XX escape.
std::string percentEncode(const std::string& text, const std::string& keep = "");

// The pts of every packet of the first audio stream, in its time base.
std::vector<int64_t> ffprobePacketPts(const std::string& path);

// The samples per channel that ffprobe decodes from the first audio stream,
// cut at the end the container gives that stream (its start plus its
// duration, else the container's duration); -1 when ffprobe failed.
int64_t ffprobeSampleCount(const std::string& path);

// The duration in whole ms as ffprobe gives it: the stream's, else the
// container's; 0 when it gives neither.
int64_t ffprobeDurationMs(const std::string& path);

// The first audio stream as the ffmpeg program decodes it (the container's
// own trimming applied), as raw samples in the format ("s16le", "f32le", …),
// with its own channel count or `channels` when that is above 0. Empty when
// ffmpeg failed.
std::string ffmpegDecodeRaw(const std::string& path, const std::string& rawFormat,
                            int channels = 0);

// Samples per channel of the first audio stream as the ffmpeg program decodes
// it (with the container's own trimming applied); -1 on failure. Unlike
// ffprobeSampleCount, nothing is cut at the stream's stated duration.
int64_t ffmpegSampleCount(const std::string& path);

}  // namespace test
}  // namespace plenkor
