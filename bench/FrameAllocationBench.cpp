// Heap allocations per decoded frame in steady playback: a real pipeline
// plays a short and a long local file of each format (AAC, FLAC, MP3) to
// the free-running device, and every call of operator new in the process is
// counted during each play. What the long play adds over the short one,
// per frame it adds, is the steady state's cost ("allocs_per_frame"); the
// start and end of a track (opening the file, the decoder, the filters)
// cancel out. Steady playback makes none: packets, frames, the frame
// sizer's queue, production's posts and the pipeline's snapshot all reuse
// what they had.
#include "CountingAllocator.h"
#include "PipelineBenchSupport.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <string>

namespace plenkor {
namespace {

constexpr int kShortSeconds = 10;
constexpr int kLongSeconds = 70;
constexpr int kRate = 44100;

struct Format {
  const char* name;
  bench::ToneCodec codec;
  int samplesPerFrame;
};

void BM_FrameAllocations(benchmark::State& state, const Format& format) {
  const std::string shortFile = bench::makeTone(format.codec, kShortSeconds, "alloc-");
  const std::string longFile = bench::makeTone(format.codec, kLongSeconds, "alloc-");
  if (shortFile.empty() || longFile.empty()) {
    state.SkipWithError("ffmpeg could not make the media");
    return;
  }
  bench::PipelineBench pipeline(true);
  double least = -1;
  for (auto _ : state) {
    int64_t counts[2] = {0, 0};
    bool played = true;
    for (int i = 0; i < 2; ++i) {
      const int64_t before = bench::gAllocations.load();
      played =
          pipeline.play(i == 0 ? shortFile : longFile, false, std::chrono::seconds(120)).played &&
          played;
      counts[i] = bench::gAllocations.load() - before;
    }
    if (!played) {
      state.SkipWithError("playback did not end");
      return;
    }
    // The least over the iterations: another thread's passing work (a
    // timer, a log record) is not the frames'.
    const double frames =
        static_cast<double>(kLongSeconds - kShortSeconds) * kRate / format.samplesPerFrame;
    const double perFrame = static_cast<double>(counts[1] - counts[0]) / frames;
    if (least < 0 || perFrame < least) least = perFrame;
    state.counters["allocs_short_play"] = static_cast<double>(counts[0]);
    state.counters["allocs_long_play"] = static_cast<double>(counts[1]);
  }
  state.counters["allocs_per_frame"] = least;
}

const Format kAac{"aac", {"m4a", {"-c:a", "aac"}}, 1024};
const Format kFlac{"flac", {"flac", {"-c:a", "flac", "-frame_size", "4096"}}, 4096};
const Format kMp3{"mp3", {"mp3", {"-c:a", "libmp3lame"}}, 1152};

BENCHMARK_CAPTURE(BM_FrameAllocations, aac, kAac)
    ->Iterations(plenkor::bench::iterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FrameAllocations, flac, kFlac)
    ->Iterations(plenkor::bench::iterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FrameAllocations, mp3, kMp3)
    ->Iterations(plenkor::bench::iterations(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace plenkor
