// Small helpers the benchmark programs share.
#pragma once

#include "core/Dispatcher.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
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

// The process's folder for the media it makes, under the temporary folder:
// made on the first call and removed with what it holds when the process
// exits. Empty when it cannot be made.
class MediaFolder {
 public:
  MediaFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "plenkor-bench-XXXXXX").string();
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

}  // namespace bench
}  // namespace plenkor
