// Small helpers the benchmark programs share.
#pragma once

#include "core/Dispatcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace plenkor {
namespace bench {

// Runs the work on the engine's main pool and waits for it, at most `limit`.
template <typename Work>
void onMain(Work work, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  Dispatcher::post(Dispatcher::kMainThread, [work, done] {
    work();
    done->set_value();
  });
  ran.wait_for(limit);
}

// Runs the program (looked up on the PATH when it names no folder) without
// a shell; true when it exited with 0. arguments[0] is the program.
inline bool runProgram(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts the program (looked up on the PATH when it names no folder) with its
// output and errors thrown away; its pid, or -1 when it could not start.
inline pid_t spawnQuiet(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed != 0 ? -1 : pid;
}

// Starts the program (arguments[0] names its file) with nothing on its
// input, its errors thrown away and its output on a pipe, whose reading end
// goes to `output`; its pid, or -1 (and no pipe) when it could not start.
inline pid_t spawnReadingOutput(std::vector<std::string> arguments, int& output) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    return -1;
  }
  output = pipeEnds[0];
  return pid;
}

// A field of /proc/<process>/status ("self" or a pid) in kB; -1 when it
// cannot be read.
inline long statusKb(const std::string& process, const std::string& field) {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() &&
        line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// The process's folder for the media it makes, under the temporary folder:
// made on the first call and removed with what it holds when the process
// exits. Empty when it cannot be made.
class MediaFolder {
 public:
  MediaFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "plenkor-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) mPath = pattern;
  }
  ~MediaFolder() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  MediaFolder(const MediaFolder&) = delete;
  MediaFolder& operator=(const MediaFolder&) = delete;
  const std::filesystem::path& path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

inline const std::filesystem::path& mediaFolder() {
  static const MediaFolder folder;
  return folder.path();
}

// A codec the playback benchmarks play: the file name's extension and the
// ffmpeg options that make it.
struct ToneCodec {
  const char* extension;
  std::vector<std::string> options;
};

// AAC, FLAC and MP3, in the order the benchmarks' codec argument counts.
inline const std::vector<ToneCodec>& toneCodecs() {
  static const std::vector<ToneCodec> codecs = {
      {"m4a", {"-c:a", "aac", "-b:a", "256k"}},
      {"flac", {"-c:a", "flac"}},
      {"mp3", {"-c:a", "libmp3lame", "-b:a", "320k"}},
  };
  return codecs;
}

// A stereo 44.1 kHz 440 Hz tone of the length in the codec, made by ffmpeg
// in the media folder on first use; empty when ffmpeg failed. Benchmarks
// whose codec options differ from toneCodecs() name their files apart.
inline std::string makeTone(const ToneCodec& codec, int seconds, const std::string& stem = "tone") {
  const std::filesystem::path& folder = mediaFolder();
  if (folder.empty()) return std::string();
  const std::string path =
      (folder / (stem + std::to_string(seconds) + "." + codec.extension)).string();
  if (std::filesystem::exists(path)) return path;
  std::vector<std::string> arguments = {
      "ffmpeg",
      "-nostdin",
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds),
      "-ac",
      "2"};
  arguments.insert(arguments.end(), codec.options.begin(), codec.options.end());
  arguments.push_back(path);
  return runProgram(std::move(arguments)) ? path : std::string();
}

}  // namespace bench
}  // namespace plenkor
