#include "LocalMedia.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plenkor {
namespace test {
namespace {

// Runs the program with the arguments; its standard output is returned in
// `output` when asked for, else dropped. True when it exited with 0.
bool runProgram(const std::vector<std::string>& argv, std::string* output) {
  int pipeEnds[2] = {-1, -1};
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> args;
  for (const std::string& each : argv) args.push_back(const_cast<char*>(each.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);

  std::string read;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(pipeEnds[0], buffer, sizeof(buffer))) > 0) {
    read.append(buffer, static_cast<size_t>(count));
  }
  ::close(pipeEnds[0]);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  if (output != nullptr) *output = read;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ffprobe(const std::string& path, const std::string& entries) {
  std::string output;
  runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", entries, "-of",
              "default=noprint_wrappers=1", path},
             &output);
  return output;
}

// The value after "key=" on the first line that starts with it; empty when
// there is none or it is "N/A".
std::string valueOf(const std::string& output, const std::string& key) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + "=", 0) == 0) {
      const std::string value = line.substr(key.size() + 1);
      return value == "N/A" ? std::string() : value;
    }
  }
  return std::string();
}

}  // namespace

LocalMedia::LocalMedia() {
  std::string pattern = (std::filesystem::temp_directory_path() / "plenkor-local-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) mFolder = pattern;
  EXPECT_FALSE(mFolder.empty()) << "no temporary folder";
}

LocalMedia::~LocalMedia() {
  std::error_code ignored;
  if (!mFolder.empty()) std::filesystem::remove_all(mFolder, ignored);
}

std::string LocalMedia::make(const std::string& name,
                             const std::vector<std::string>& arguments) const {
  const std::filesystem::path path = mFolder / name;
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(path.string());
  return runProgram(argv, nullptr) ? path.string() : std::string();
}

std::string LocalMedia::makeTone(const std::string& name, int sampleRate, double seconds,
                                 const std::vector<std::string>& extra) const {
  std::ostringstream source;
  source << "sine=frequency=440:sample_rate=" << sampleRate << ":duration=" << seconds;
  std::vector<std::string> arguments = {"-f", "lavfi", "-i", source.str(), "-ac", "2"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return make(name, arguments);
}

std::string fileUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0x0F]);
    }
  }
  return uri;
}

int64_t ffprobeSampleCount(const std::string& path) {
  std::string frames;
  if (!runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                   "frame=nb_samples", "-of", "csv=p=0", path},
                  &frames)) {
    return -1;
  }
  int64_t decoded = 0;
  std::istringstream lines(frames);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) decoded += std::stoll(line);
  }

  const std::string stream = ffprobe(path, "stream=sample_rate,start_time,duration");
  const std::string rate = valueOf(stream, "sample_rate");
  if (rate.empty()) return -1;
  const std::string start = valueOf(stream, "start_time");
  std::string duration = valueOf(stream, "duration");
  if (duration.empty()) duration = valueOf(ffprobe(path, "format=duration"), "duration");
  if (duration.empty()) return decoded;
  const double endSeconds = (start.empty() ? 0.0 : std::stod(start)) + std::stod(duration);
  const auto end = static_cast<int64_t>(std::llround(endSeconds * std::stod(rate)));
  return std::min(decoded, end);
}

int64_t ffprobeDurationMs(const std::string& path) {
  const std::string stream = ffprobe(path, "stream=time_base,duration_ts");
  const std::string ticks = valueOf(stream, "duration_ts");
  const std::string base = valueOf(stream, "time_base");
  const size_t slash = base.find('/');
  if (!ticks.empty() && slash != std::string::npos) {
    return std::stoll(ticks) * 1000 * std::stoll(base.substr(0, slash)) /
           std::stoll(base.substr(slash + 1));
  }
  const std::string seconds = valueOf(ffprobe(path, "format=duration"), "duration");
  return seconds.empty() ? 0 : static_cast<int64_t>(std::stod(seconds) * 1000.0);
}

std::vector<int64_t> ffprobePacketPts(const std::string& path) {
  std::string output;
  runProgram({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts",
              "-of", "csv=p=0", path},
             &output);
  std::vector<int64_t> pts;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) pts.push_back(std::stoll(line));
  }
  return pts;
}

int openDescriptorsFor(const std::string& path) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(path, error);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    const std::filesystem::path link = std::filesystem::read_symlink(entry.path(), linkError);
    if (!linkError && link == target) ++count;
  }
  return count;
}

}  // namespace test
}  // namespace plenkor
