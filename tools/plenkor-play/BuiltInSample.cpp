#include "BuiltInSample.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace plenkor {
namespace play {
namespace {

// Runs the program found on PATH with the arguments, standard input and
// output on /dev/null (its errors still show); its exit code, or -1 with
// `error` set when it could not run or was killed.
int runProgram(const std::vector<std::string>& argv, std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& each : argv) args.push_back(const_cast<char*>(each.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    error = "cannot run " + argv[0] + ": " + std::strerror(spawned);
    return -1;
  }
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != child || !WIFEXITED(status)) {
    error = argv[0] + " did not finish";
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace

std::vector<BuiltInSample::Track> BuiltInSample::make(const std::filesystem::path& folder,
                                                      std::string& error) {
  const std::string first = (folder / "sample-part-1.flac").string();
  const std::string second = (folder / "sample-part-2.flac").string();
  // A tone gliding up from 220 Hz, its level swelling twice a second, the
  // right channel a little behind the left. The expressions hold no comma,
  // which would end the filter.
  const std::string tone = "0.3*sin(2*PI*(220*t+12*t*t))*(0.7+0.3*sin(2*PI*2*t))";
  const std::string lagged = "0.3*sin(2*PI*(220*t+12*t*t)-0.6)*(0.7+0.3*sin(2*PI*2*t))";
  const std::string cut = std::to_string(kCutSample);
  const std::string graph =
      "aevalsrc=" + tone + "|" + lagged + ":s=" + std::to_string(kSampleRate) +
      ",atrim=end_sample=" + std::to_string(kTotalSamples) + ",asplit=2[whole1][whole2];" +
      "[whole1]atrim=end_sample=" + cut + "[first];" + "[whole2]atrim=start_sample=" + cut +
      ",asetpts=PTS-STARTPTS[second]";
  // clang-format off
  const std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-v", "error", "-y", "-filter_complex", graph,
      "-map", "[first]", "-c:a", "flac", first,
      "-map", "[second]", "-c:a", "flac", second};
  // clang-format on
  const int status = runProgram(argv, error);
  if (status > 0) {
    error = "ffmpeg could not make the built-in sample (exit " + std::to_string(status) + ")";
  }
  if (status != 0) return {};
  return {{first, "sample part 1"}, {second, "sample part 2"}};
}

}  // namespace play
}  // namespace plenkor
