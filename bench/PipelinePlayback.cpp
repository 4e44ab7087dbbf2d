// The cost of playing: a real pipeline plays a local file to its end through
// the real driver on the null device, for AAC, FLAC and MP3.
//
// PipelinePlayback plays in real time, once with every filter at 0 dB and
// once with the equaliser, bass and treble on. It reports the process's
// CPU time per second of played audio ("cpu_ms_per_audio_s"), how often the
// main pool's thread woke up per second of audio ("main_wakeups_per_s", its
// voluntary context switches), and the whole process's context switches,
// voluntary and forced, per device period of played audio
// ("switches_per_period"). Each file plays PLENKOR_PIPELINE_BENCH_SECONDS
// seconds (8 by default).
//
// PipelineFastRender plays a 60 s 44.1 kHz file as fast as the device takes
// it (the free-running null device, 48 kHz float), once with every filter at
// 0 dB and once with the equaliser, bass and treble on. Its anchor, run in
// the same iteration, is the ffmpeg program doing the same decode and
// resample to 48 kHz float into a null output, with the same filter chain in
// the second case, on one thread as the engine's filters run. Each side's
// least CPU time over the iterations counts. "cpu_vs_ffmpeg" is the
// process's CPU time (every thread, user and system) from the play command
// to the end, over the whole ffmpeg process's; "cpu_vs_ffmpeg_work" over
// ffmpeg's work on the file alone, without its start-up (what each further
// pass adds when ffmpeg reads the file several times over).
// "work_vs_ffmpeg_work" sets the same measure of ours against that: what
// each further 60 s adds when the engine plays a file six times as long, so
// that neither side's opening of the file and set-up counts.
// "whole_process_vs_ffmpeg" measures both sides alike, as whole processes:
// the host program (fast_render_host) starts, loads the engine, plays the
// 60 s file through the pipeline to the free-running device and exits,
// against the whole ffmpeg process; "whole_process_ms" and
// "ffmpeg_whole_process_ms" are the two CPU times.
// "whole_process_vs_ffmpeg_defaults" sets the same whole process against
// the plain command `ffmpeg -i F -ar 48000 -c:a pcm_f32le -f null -` (with
// the filter chain when the filters are on), on ffmpeg's default threads.
// "wall_vs_ffmpeg" sets the whole host process's wall time, start to exit,
// against the whole one-thread ffmpeg process's ("whole_process_wall_ms",
// "ffmpeg_wall_ms"): how long a person waits for the file to be rendered.
// "switches_per_audio_s" is the process's context switches per second of
// audio rendered.
#include "PipelineBenchSupport.h"
#include "decode/EqualizerCommandUtil.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace plenkor {
namespace {

using bench::kBassGain;
using bench::kEqualizerGains;
using bench::kTrebleGain;
using bench::PipelineBench;

const int kFastRenderSeconds = plenkor::bench::smokeOr(60, 2);
// The anchor's work without its start-up: a run over the file this many
// times, less a run over it once.
const int kLoops = plenkor::bench::smokeOr(6, 2);
// Whole-process runs of ours and of the anchor, in turn, per iteration.
const int kWholeProcessPairs = plenkor::bench::smokeOr(4, 1);
int playSeconds() {
  const char* text = std::getenv("PLENKOR_PIPELINE_BENCH_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 8;
}

using bench::runProgram;

double childrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What a child process cost: CPU seconds (every thread, user and system)
// and wall seconds from its start to its end; negative when it failed.
struct ProcessCost {
  double cpu = -1;
  double wall = -1;
};

// Runs the program and measures it.
ProcessCost measureProgram(std::vector<std::string> arguments) {
  const double before = childrenCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  if (!runProgram(std::move(arguments))) return ProcessCost{};
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  return ProcessCost{childrenCpuSeconds() - before, wall.count()};
}

// The file of the benchmark's codec (its first argument); its second
// argument says whether the filters are on. Empty, with the benchmark
// skipped, when ffmpeg could not make it.
std::string mediaFor(benchmark::State& state, int seconds) {
  const bench::ToneCodec& codec = bench::toneCodecs()[static_cast<size_t>(state.range(0))];
  state.SetLabel(std::string(codec.extension) + (state.range(1) != 0 ? " filters on" : " 0 dB"));
  std::string path = bench::makeTone(codec, seconds);
  if (path.empty()) state.SkipWithError("ffmpeg could not make the media");
  return path;
}

void PipelinePlayback(benchmark::State& state) {
  const bool filtersOn = state.range(1) != 0;
  const std::string path = mediaFor(state, playSeconds());
  if (path.empty()) return;
  PipelineBench bench(false);
  double cpuSeconds = 0;
  long wakeups = 0;
  long switches = 0;
  for (auto _ : state) {
    const PipelineBench::Run run =
        bench.play(path, filtersOn, std::chrono::seconds(playSeconds() * 3 + 20));
    if (!run.played) {
      state.SkipWithError("the track did not play to its end");
      break;
    }
    cpuSeconds += run.cpuSeconds;
    wakeups += run.mainWakeups;
    switches += run.switches;
  }
  const double audioSeconds =
      static_cast<double>(playSeconds()) * static_cast<double>(state.iterations());
  if (audioSeconds <= 0) return;
  const double periods = audioSeconds * 1e9 / static_cast<double>(VirtualAudioSystem::kPeriodNanos);
  state.counters["cpu_ms_per_audio_s"] = 1000.0 * cpuSeconds / audioSeconds;
  state.counters["main_wakeups_per_s"] = static_cast<double>(wakeups) / audioSeconds;
  state.counters["switches_per_period"] = static_cast<double>(switches) / periods;
}

// The anchor: the ffmpeg program's decode and resample of the file to 48 kHz
// float into a null output, with the pipeline's filter chain when `filtersOn`;
// the CPU seconds of the whole process, with the given input options. With
// `oneThread`, one thread for the decoder and the filters, as the engine
// uses; otherwise ffmpeg's own defaults (its FLAC decoder then decodes on
// several threads, which costs it more CPU).
ProcessCost ffmpegCost(const std::string& path, bool filtersOn,
                       const std::vector<std::string>& inputOptions, bool oneThread = true) {
  std::vector<std::string> arguments;
  if (oneThread) arguments = {"-filter_threads", "1", "-threads", "1"};
  arguments.insert(arguments.end(), inputOptions.begin(), inputOptions.end());
  arguments.insert(arguments.end(), {"-i", path});
  if (filtersOn) {
    EqualizerSettings equalizer = EqualizerCommandUtil::defaultSettings(1);
    EqualizerCommandUtil::clampBandGain(equalizer.bands, kEqualizerGains);
    arguments.insert(arguments.end(),
                     {"-af", "aresample=48000,aformat=sample_fmts=flt,anequalizer=params='" +
                                 EqualizerCommandUtil::initCommand(equalizer.bands, 2) +
                                 "',bass=g=" + std::to_string(kBassGain / 100) + ",treble=g=" +
                                 std::to_string(kTrebleGain / 100) + ",asetnsamples=n=1114:p=0"});
  }
  arguments.insert(arguments.end(), {"-ar", "48000", "-c:a", "pcm_f32le", "-f", "null", "-"});
  arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  return measureProgram(std::move(arguments));
}

// Ours as a whole process, measured as the anchor is: the host program
// starts, loads the engine, plays the file through the pipeline to the
// free-running device and exits.
ProcessCost hostCost(const std::string& path, bool filtersOn) {
  return measureProgram({PLENKOR_FAST_RENDER_HOST, path, filtersOn ? "on" : "off"});
}

void PipelineFastRender(benchmark::State& state) {
  const bool filtersOn = state.range(1) != 0;
  const std::string path = mediaFor(state, kFastRenderSeconds);
  if (path.empty()) return;
  const std::string longPath = mediaFor(state, kFastRenderSeconds * kLoops);
  if (longPath.empty()) return;
  PipelineBench bench(true);
  // The least of the iterations on each side: CPU time only grows when
  // other work on the machine competes for caches and cores.
  double ours = 0;
  double oursLong = 0;
  double theirs = 0;
  double theirDefaults = 0;
  double theirRepeated = 0;
  double theirOnce = 0;
  double ourWhole = 0;
  double ourWall = 0;
  double theirWall = 0;
  long switches = 0;
  for (auto _ : state) {
    const PipelineBench::Run run = bench.play(path, filtersOn, std::chrono::seconds(120));
    state.PauseTiming();
    const PipelineBench::Run longRun =
        bench.play(longPath, filtersOn, std::chrono::seconds(120 * kLoops));
    state.ResumeTiming();
    if (!run.played || !longRun.played) {
      state.SkipWithError("the track did not play to its end");
      return;
    }
    switches += run.switches;
    state.PauseTiming();
    const double repeated =
        ffmpegCost(path, filtersOn, {"-stream_loop", std::to_string(kLoops - 1)}).cpu;
    if (repeated <= 0) {
      state.SkipWithError("the ffmpeg program failed");
      return;
    }
    const bool first = ours == 0;
    ours = first ? run.cpuSeconds : std::min(ours, run.cpuSeconds);
    oursLong = first ? longRun.cpuSeconds : std::min(oursLong, longRun.cpuSeconds);
    theirRepeated = first ? repeated : std::min(theirRepeated, repeated);
    // The whole processes, ours and the anchor's taken in turn, several
    // times: a run of a fifth of a second is easily disturbed, and the least
    // of more runs on each side is steadier.
    for (int pair = 0; pair < kWholeProcessPairs; ++pair) {
      const ProcessCost hostRun = hostCost(path, filtersOn);
      const ProcessCost wholeCost = ffmpegCost(path, filtersOn, {});
      const double defaults = ffmpegCost(path, filtersOn, {}, false).cpu;
      if (wholeCost.cpu <= 0 || defaults <= 0) {
        state.SkipWithError("the ffmpeg program failed");
        return;
      }
      if (hostRun.cpu <= 0) {
        state.SkipWithError("the host program did not play the file to its end");
        return;
      }
      // The work's estimate takes one run a side per iteration, as many as
      // the repeated run has: the least of more runs would lean low.
      if (pair == 0) theirOnce = first ? wholeCost.cpu : std::min(theirOnce, wholeCost.cpu);
      const bool firstPair = ourWhole == 0;
      theirs = firstPair ? wholeCost.cpu : std::min(theirs, wholeCost.cpu);
      theirDefaults = firstPair ? defaults : std::min(theirDefaults, defaults);
      ourWhole = firstPair ? hostRun.cpu : std::min(ourWhole, hostRun.cpu);
      ourWall = firstPair ? hostRun.wall : std::min(ourWall, hostRun.wall);
      theirWall = firstPair ? wholeCost.wall : std::min(theirWall, wholeCost.wall);
    }
    state.ResumeTiming();
  }
  // The file's work alone: what each further pass over it adds.
  const double theirWork = (theirRepeated - theirOnce) / (kLoops - 1);
  const double ourWork = (oursLong - ours) / (kLoops - 1);
  if (state.iterations() == 0 || theirs <= 0) return;
  state.counters["cpu_vs_ffmpeg"] = ours / theirs;
  state.counters["whole_process_vs_ffmpeg"] = ourWhole / theirs;
  state.counters["whole_process_vs_ffmpeg_defaults"] = ourWhole / theirDefaults;
  state.counters["whole_process_ms"] = 1000.0 * ourWhole;
  state.counters["ffmpeg_whole_process_ms"] = 1000.0 * theirs;
  state.counters["wall_vs_ffmpeg"] = ourWall / theirWall;
  state.counters["whole_process_wall_ms"] = 1000.0 * ourWall;
  state.counters["ffmpeg_wall_ms"] = 1000.0 * theirWall;
  // On a busy machine the noise can swallow the difference; then there is
  // no ratio to report.
  if (theirWork > 0) state.counters["cpu_vs_ffmpeg_work"] = ours / theirWork;
  if (theirWork > 0 && ourWork > 0) state.counters["work_vs_ffmpeg_work"] = ourWork / theirWork;
  state.counters["work_ms_per_audio_s"] = 1000.0 * ourWork / kFastRenderSeconds;
  state.counters["cpu_ms_per_audio_s"] = 1000.0 * ours / kFastRenderSeconds;
  state.counters["ffmpeg_ms_per_audio_s"] = 1000.0 * theirs / kFastRenderSeconds;
  state.counters["ffmpeg_work_ms_per_audio_s"] = 1000.0 * theirWork / kFastRenderSeconds;
  state.counters["switches_per_audio_s"] =
      static_cast<double>(switches) /
      (kFastRenderSeconds * static_cast<double>(state.iterations()));
}

BENCHMARK(PipelinePlayback)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(plenkor::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(PipelineFastRender)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(plenkor::bench::iterations(5))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace plenkor
