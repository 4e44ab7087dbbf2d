// What a whole plenkor-play process costs for one local AAC track against
// the ffmpeg program's decode and resample of the same file, for a 1 s and a
// 60 s track, both sides measured in the same iteration.
//
// LeanStart runs the built plenkor-play as a person would for a fast render
// (`plenkor-play -q --device wav-fast:OUT FILE`, a fresh temporary storage
// folder each run) and, in turn, the anchor `ffmpeg -threads 1 -i FILE -ar
// 48000 -c:a pcm_f32le -f wav OUT`, several times per iteration; and both
// again into nothing: ours with /dev/null as its WAV file, the anchor with
// `-f null -`. Each side's least CPU time (every thread, user and system)
// over all its runs counts: CPU time only grows when other work competes for
// the machine. "cpu_vs_ffmpeg" sets ours into nothing against the anchor
// into nothing ("null_cpu_ms", "ffmpeg_cpu_ms"), "cpu_vs_ffmpeg_wav" ours
// writing the WAV file against ffmpeg writing it ("cpu_ms",
// "ffmpeg_wav_cpu_ms"). "wav_vs_ffmpeg_null" sets ours writing the file
// against the anchor into nothing, as earlier figures were taken.
//
// One more run of plenkor-play under strace counts what the process asks of
// the system at start and on the way: "threads_created" (clone and clone3
// calls that make a thread), "fdatasync" and "fsync" (a run with no
// downloads should sync nothing). Without strace on the PATH those counters
// are left out and the label says so.
//
// PLENKOR_LEAN_START_PROGRAM names another plenkor-play to measure in place
// of the one built beside the benchmark (an earlier build, for a figure from
// before a change).
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifndef PLENKOR_PLAY_PROGRAM
#error "PLENKOR_PLAY_PROGRAM names the built plenkor-play program"
#endif

namespace plenkor {
namespace {

using bench::runProgram;

// Runs of each side per iteration, taken in turn.
constexpr int kPairsPerIteration = 3;

// A stereo 44.1 kHz AAC tone of the length; empty when ffmpeg failed.
std::string makeTrack(int seconds) {
  const std::filesystem::path& folder = bench::mediaFolder();
  if (folder.empty()) return std::string();
  const std::string path = (folder / ("lean" + std::to_string(seconds) + ".m4a")).string();
  if (std::filesystem::exists(path)) return path;
  const bool made =
      runProgram({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds), "-ac",
                  "2", "-c:a", "aac", "-b:a", "256k", path});
  return made ? path : std::string();
}

double childrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds of the program's whole process; negative when it failed.
double cpuOf(std::vector<std::string> arguments) {
  const double before = childrenCpuSeconds();
  if (!runProgram(std::move(arguments))) return -1;
  return childrenCpuSeconds() - before;
}

std::string playProgram() {
  const char* other = std::getenv("PLENKOR_LEAN_START_PROGRAM");
  return other != nullptr && *other != '\0' ? other : PLENKOR_PLAY_PROGRAM;
}

std::vector<std::string> playArguments(const std::string& track, const std::string& output) {
  return {playProgram(), "-q", "--device", "wav-fast:" + output, track};
}

// Into a null output, or into the WAV file `output` when one is named.
std::vector<std::string> ffmpegArguments(const std::string& track,
                                         const std::string& output = std::string()) {
  return {"ffmpeg",
          "-nostdin",
          "-v",
          "error",
          "-y",
          "-threads",
          "1",
          "-i",
          track,
          "-ar",
          "48000",
          "-c:a",
          "pcm_f32le",
          "-f",
          output.empty() ? "null" : "wav",
          output.empty() ? "-" : output};
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

struct SystemCalls {
  bool counted = false;
  int threads = 0;
  int fdatasyncs = 0;
  int fsyncs = 0;
};

// One run of plenkor-play under strace, every thread followed; the calls
// are read back from strace's own record of them.
SystemCalls countSystemCalls(const std::string& track, const std::string& output) {
  SystemCalls calls;
  const std::string record = (bench::mediaFolder() / "lean-strace.txt").string();
  std::vector<std::string> arguments = {
      "strace", "-f", "-qq", "-o", record, "-e", "trace=clone,clone3,fdatasync,fsync"};
  const std::vector<std::string> play = playArguments(track, output);
  arguments.insert(arguments.end(), play.begin(), play.end());
  if (!runProgram(std::move(arguments))) return calls;
  std::ifstream lines(record);
  std::string line;
  while (std::getline(lines, line)) {
    // A call cut by another thread's line is counted at its start only.
    if (line.find("resumed>") != std::string::npos) continue;
    const bool clone =
        line.find(" clone(") != std::string::npos || line.find(" clone3(") != std::string::npos;
    if (clone && line.find("CLONE_THREAD") != std::string::npos) ++calls.threads;
    if (line.find(" fdatasync(") != std::string::npos) ++calls.fdatasyncs;
    if (line.find(" fsync(") != std::string::npos) ++calls.fsyncs;
  }
  calls.counted = true;
  return calls;
}

void LeanStart(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const std::string track = makeTrack(seconds);
  if (track.empty()) {
    state.SkipWithError("ffmpeg could not make the track");
    return;
  }
  const std::string output = (bench::mediaFolder() / "lean-out.wav").string();
  const std::string ffmpegOutput = (bench::mediaFolder() / "lean-ffmpeg.wav").string();
  double ours = 0;
  double oursNull = 0;
  double theirs = 0;
  double theirsWav = 0;
  const auto least = [](double& kept, double value) {
    kept = kept == 0 ? value : std::min(kept, value);
  };
  for (auto _ : state) {
    for (int pair = 0; pair < kPairsPerIteration; ++pair) {
      const double ourRun = cpuOf(playArguments(track, output));
      const double theirRun = cpuOf(ffmpegArguments(track));
      const double ourNullRun = cpuOf(playArguments(track, "/dev/null"));
      const double theirWavRun = cpuOf(ffmpegArguments(track, ffmpegOutput));
      if (ourRun < 0 || ourNullRun < 0) {
        state.SkipWithError("plenkor-play did not play the track");
        return;
      }
      if (theirRun < 0 || theirWavRun < 0) {
        state.SkipWithError("the ffmpeg program failed");
        return;
      }
      least(ours, ourRun);
      least(oursNull, ourNullRun);
      least(theirs, theirRun);
      least(theirsWav, theirWavRun);
    }
  }
  std::string label = std::to_string(seconds) + " s AAC";
  if (onPath("strace")) {
    const SystemCalls calls = countSystemCalls(track, output);
    if (!calls.counted) {
      state.SkipWithError("plenkor-play did not play the track under strace");
      return;
    }
    state.counters["threads_created"] = calls.threads;
    state.counters["fdatasync"] = calls.fdatasyncs;
    state.counters["fsync"] = calls.fsyncs;
  } else {
    label += " (no strace: threads and syncs not counted)";
  }
  state.SetLabel(label);
  if (theirs <= 0 || theirsWav <= 0) return;
  state.counters["cpu_vs_ffmpeg"] = oursNull / theirs;
  state.counters["cpu_vs_ffmpeg_wav"] = ours / theirsWav;
  state.counters["wav_vs_ffmpeg_null"] = ours / theirs;
  state.counters["cpu_ms"] = 1000.0 * ours;
  state.counters["null_cpu_ms"] = 1000.0 * oursNull;
  state.counters["ffmpeg_cpu_ms"] = 1000.0 * theirs;
  state.counters["ffmpeg_wav_cpu_ms"] = 1000.0 * theirsWav;
}

BENCHMARK(LeanStart)
    ->Arg(1)
    ->Arg(60)
    ->Iterations(plenkor::bench::iterations(5))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace plenkor
