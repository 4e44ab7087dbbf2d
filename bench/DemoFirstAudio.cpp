// How long a person waits for the first sound from plenkor-play, with one
// local track on the command line and with a queue of 1,000.
//
// DemoFirstAudio starts the built plenkor-play program on the null device
// (real time) and times it from the start of the process to its
// startedPlayback line, the listener's word that the first track is heard;
// then it interrupts the program. Each iteration runs both queues, one after
// the other, so that both see the same machine. The tracks are short FLAC
// files, each a file of its own. "first_audio_1_ms" and
// "first_audio_1000_ms" are the medians over the iterations;
// "queue_1000_vs_1" is the second over the first: a long queue should not
// delay the first track.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#ifndef PLENKOR_PLAY_PROGRAM
#error "PLENKOR_PLAY_PROGRAM names the built plenkor-play program"
#endif

namespace plenkor {
namespace {

constexpr int kLongQueue = 1000;
constexpr std::chrono::seconds kRunLimit(60);

using bench::runProgram;

// `count` one-second FLAC files of their own; empty when ffmpeg failed.
std::vector<std::string> makeTracks(int count) {
  const std::filesystem::path& folder = bench::mediaFolder();
  if (folder.empty()) return {};
  const std::string first = (folder / "track0.flac").string();
  if (!std::filesystem::exists(first) &&
      !runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "2", "-c:a", "flac",
                   first})) {
    return {};
  }
  std::vector<std::string> tracks{first};
  for (int i = 1; i < count; ++i) {
    const std::string path = (folder / ("track" + std::to_string(i) + ".flac")).string();
    std::error_code error;
    if (!std::filesystem::exists(path)) std::filesystem::copy_file(first, path, error);
    if (error) return {};
    tracks.push_back(path);
  }
  return tracks;
}

// Whether the output so far holds a line that starts with the text.
bool hasLineStarting(const std::string& output, const std::string& text) {
  return output.rfind(text, 0) == 0 || output.find("\n" + text) != std::string::npos;
}

// Milliseconds from the start of plenkor-play to its startedPlayback line;
// negative when it did not come within the limit. The program is
// interrupted then and waited for.
double firstAudioMs(const std::vector<std::string>& tracks) {
  std::vector<std::string> arguments = {PLENKOR_PLAY_PROGRAM, "--device", "null", "--log-level",
                                        "error"};
  arguments.insert(arguments.end(), tracks.begin(), tracks.end());
  int fromProgram = -1;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = bench::spawnReadingOutput(arguments, fromProgram);
  if (pid < 0) return -1;
  double elapsedMs = -1;
  std::string output;
  const auto deadline = start + kRunLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fromProgram, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::read(fromProgram, chunk, sizeof chunk);
    if (got <= 0) break;
    output.append(chunk, static_cast<size_t>(got));
    if (hasLineStarting(output, "startedPlayback(")) {
      elapsedMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      break;
    }
  }
  ::kill(pid, SIGINT);
  ::close(fromProgram);
  int status = 0;
  waitpid(pid, &status, 0);
  return elapsedMs;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void DemoFirstAudio(benchmark::State& state) {
  const std::vector<std::string> tracks = makeTracks(kLongQueue);
  if (tracks.empty()) {
    state.SkipWithError("ffmpeg could not make the tracks");
    return;
  }
  const std::vector<std::string> one(tracks.begin(), tracks.begin() + 1);
  std::vector<double> shortQueue;
  std::vector<double> longQueue;
  for (auto _ : state) {
    const double single = firstAudioMs(one);
    const double many = firstAudioMs(tracks);
    if (single < 0 || many < 0) {
      state.SkipWithError("plenkor-play did not start playing");
      return;
    }
    shortQueue.push_back(single);
    longQueue.push_back(many);
  }
  const double shortMs = median(shortQueue);
  const double longMs = median(longQueue);
  state.counters["first_audio_1_ms"] = shortMs;
  state.counters["first_audio_1000_ms"] = longMs;
  if (shortMs > 0) state.counters["queue_1000_vs_1"] = longMs / shortMs;
}

BENCHMARK(DemoFirstAudio)
    ->Iterations(plenkor::bench::iterations(7))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace plenkor
