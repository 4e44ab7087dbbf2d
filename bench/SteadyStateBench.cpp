// What playing costs once a play is under way, with the start left out: the
// whole plenkor-play process on a 600 s and on a 60 s local file, fast
// rendered, against the ffmpeg program's one-thread decode and resample of
// the same two files, for AAC, FLAC and MP3.
//
// Each round runs, in turn, ours on the 60 s file, the anchor on it, ours on
// the 600 s file and the anchor on it (the order is reversed every other
// round, so that neither side always follows the other). A process's cost is
// its user and system CPU time (every thread) from wait4. The steady state
// of a side is its 600 s run less its 60 s run: what 540 s of audio add, the
// start, the opening of the file and the exit cancelling out. The ratio of
// the two sides' steady states is taken within each round, where both sides
// met the same load on the machine; "ratio_min", "ratio_median" and
// "ratio_max" are over the rounds, "ratio_spread" their difference.
// "ratio_of_least" sets the least steady state of ours over the anchor's.
// "ms_per_min" and "ffmpeg_ms_per_min" are the medians of each side's
// steady state per minute of audio, "user_ms_per_min" and "sys_ms_per_min"
// (and the anchor's) split it into user and system time (the kernel splits
// by sampling, so the split is coarser than the sum). "switches_per_min"
// and "ffmpeg_switches_per_min" count the context switches (voluntary and
// forced) the steady state adds per minute of audio: the hand-overs between
// threads, which the CPU times above carry but cannot single out.
//
// Ours plays to the free-running WAV device writing into /dev/null
// (`plenkor-play -q --device wav-fast:/dev/null FILE`), so the WAV bytes are
// made and handed to the kernel, which drops them. The anchor is `ffmpeg
// -threads 1 -filter_threads 1 -i FILE -ar 48000 -c:a pcm_f32le -f null -`
// ("ratio_*"); "wav_ratio_median" sets ours against the anchor making the
// same WAV bytes into /dev/null (`-f wav /dev/null`), the like for like of
// what the device does.
//
// PLENKOR_STEADY_STATE_PROGRAM names another plenkor-play to measure in
// place of the one built beside the benchmark (an earlier build, for a
// figure from before a change); PLENKOR_STEADY_STATE_ROUNDS the rounds (7
// by default).
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifndef PLENKOR_PLAY_PROGRAM
#error "PLENKOR_PLAY_PROGRAM names the built plenkor-play program"
#endif

namespace plenkor {
namespace {

const int kShortSeconds = plenkor::bench::smokeOr(60, 2);
const int kLongSeconds = plenkor::bench::smokeOr(600, 4);

// A process's user and system CPU seconds; negative when it failed.
struct Cost {
  double user = -1;
  double system = -1;
  double switches = 0;
  double total() const { return user + system; }
};

double seconds(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

// Runs the program (looked up on the PATH) and takes its own rusage from
// wait4, so no other child's time mixes in.
Cost costOf(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return Cost{};
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Cost{};
  }
  return Cost{seconds(usage.ru_utime), seconds(usage.ru_stime),
              static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

std::string playProgram() {
  const char* other = std::getenv("PLENKOR_STEADY_STATE_PROGRAM");
  return other != nullptr && *other != '\0' ? other : PLENKOR_PLAY_PROGRAM;
}

int rounds() {
  const char* text = std::getenv("PLENKOR_STEADY_STATE_ROUNDS");
  const int value = text != nullptr ? std::atoi(text) : 0;
  return value > 0 ? value : 7;
}

Cost ours(const std::string& track) {
  return costOf({playProgram(), "-q", "--device", "wav-fast:/dev/null", track});
}

// Into a null output, or as WAV bytes into /dev/null with `wav`.
Cost ffmpeg(const std::string& track, bool wav) {
  return costOf({"ffmpeg", "-nostdin", "-v", "error", "-y", "-threads", "1", "-filter_threads", "1",
                 "-i", track, "-ar", "48000", "-c:a", "pcm_f32le", "-f", wav ? "wav" : "null",
                 wav ? "/dev/null" : "-"});
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One round's steady states (600 s less 60 s), user and system apart.
struct Steady {
  Cost ours;
  Cost ffmpeg;
  Cost ffmpegWav;
};

Cost difference(const Cost& longRun, const Cost& shortRun) {
  return Cost{longRun.user - shortRun.user, longRun.system - shortRun.system,
              longRun.switches - shortRun.switches};
}

void SteadyState(benchmark::State& state) {
  const bench::ToneCodec& codec = bench::toneCodecs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(codec.extension);
  const std::string shortTrack = bench::makeTone(codec, kShortSeconds);
  const std::string longTrack = bench::makeTone(codec, kLongSeconds);
  if (shortTrack.empty() || longTrack.empty()) {
    state.SkipWithError("ffmpeg could not make the media");
    return;
  }
  std::vector<Steady> steady;
  for (auto _ : state) {
    for (int round = 0; round < rounds(); ++round) {
      // Our runs and the anchor's, in an order that turns every round.
      std::vector<std::pair<int, Cost>> runs = {{0, {}}, {1, {}}, {2, {}},
                                                {3, {}}, {4, {}}, {5, {}}};
      if (round % 2 == 1) std::reverse(runs.begin(), runs.end());
      for (auto& [which, cost] : runs) {
        const std::string& track = which % 2 == 0 ? shortTrack : longTrack;
        cost = which < 2 ? ours(track) : ffmpeg(track, which >= 4);
        if (cost.user < 0) {
          state.SkipWithError(which < 2 ? "plenkor-play did not play the track"
                                        : "the ffmpeg program failed");
          return;
        }
      }
      std::sort(runs.begin(), runs.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      steady.push_back(Steady{difference(runs[1].second, runs[0].second),
                              difference(runs[3].second, runs[2].second),
                              difference(runs[5].second, runs[4].second)});
    }
  }
  std::vector<double> ratios;
  std::vector<double> wavRatios;
  std::vector<double> oursTotal;
  std::vector<double> theirsTotal;
  std::vector<double> oursUser;
  std::vector<double> oursSystem;
  std::vector<double> theirsUser;
  std::vector<double> theirsSystem;
  std::vector<double> oursSwitches;
  std::vector<double> theirsSwitches;
  for (const Steady& each : steady) {
    if (each.ffmpeg.total() <= 0 || each.ffmpegWav.total() <= 0) continue;
    ratios.push_back(each.ours.total() / each.ffmpeg.total());
    wavRatios.push_back(each.ours.total() / each.ffmpegWav.total());
    oursTotal.push_back(each.ours.total());
    theirsTotal.push_back(each.ffmpeg.total());
    oursUser.push_back(each.ours.user);
    oursSystem.push_back(each.ours.system);
    theirsUser.push_back(each.ffmpeg.user);
    theirsSystem.push_back(each.ffmpeg.system);
    oursSwitches.push_back(each.ours.switches);
    theirsSwitches.push_back(each.ffmpeg.switches);
  }
  if (ratios.empty()) return;
  const double minutes = (kLongSeconds - kShortSeconds) / 60.0;
  const double perMinute = 1000.0 / minutes;
  state.counters["rounds"] = static_cast<double>(ratios.size());
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["ratio_spread"] = state.counters["ratio_max"] - state.counters["ratio_min"];
  state.counters["ratio_of_least"] = *std::min_element(oursTotal.begin(), oursTotal.end()) /
                                     *std::min_element(theirsTotal.begin(), theirsTotal.end());
  state.counters["wav_ratio_median"] = median(wavRatios);
  state.counters["ms_per_min"] = perMinute * median(oursTotal);
  state.counters["ffmpeg_ms_per_min"] = perMinute * median(theirsTotal);
  state.counters["user_ms_per_min"] = perMinute * median(oursUser);
  state.counters["sys_ms_per_min"] = perMinute * median(oursSystem);
  state.counters["ffmpeg_user_ms_per_min"] = perMinute * median(theirsUser);
  state.counters["ffmpeg_sys_ms_per_min"] = perMinute * median(theirsSystem);
  state.counters["switches_per_min"] = median(oursSwitches) / minutes;
  state.counters["ffmpeg_switches_per_min"] = median(theirsSwitches) / minutes;
}

BENCHMARK(SteadyState)
    ->DenseRange(0, 2)
    ->Iterations(plenkor::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace plenkor
