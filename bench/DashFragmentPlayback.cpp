// What a DASH stream costs to play against the same audio from a local file:
// the whole plenkor-play process plays one AAC and one FLAC representation
// in 2 s segments from the loopback test service, and the same bytes (the
// initialisation segment and every segment, joined into one fragmented MP4
// file) from disk, once as fast as the device takes them (the free-running
// WAV device writing into /dev/null) and once in real time (the null
// device).
//
// "cpu_ms_per_audio_s" is the stream's process CPU time (every thread, user
// and system, from wait4) per second of audio, "local_cpu_ms_per_audio_s"
// the local file's, and "cpu_vs_local" the one over the other; the least of
// the rounds on each side counts, ours and the file's taken in turn. The
// same is played at a second, shorter length: "steady_vs_local" sets what
// the longer play adds on each side (the start, the manifest and the exit
// cancelling out) against each other, "steady_ms_per_audio_s" and
// "local_steady_ms_per_audio_s" are those per second of audio.
//
// A further fast run of the stream counts, through the DemuxCounter library
// loaded ahead of the engine, what each fragment costs before it is decoded:
// "probes_per_fragment" (avformat_find_stream_info calls), "opens_per_fragment"
// (avformat_open_input calls) and "copies_per_fragment" (copies of a whole
// fragment's bytes, with or without its initialisation segment in front;
// the copies the sockets and the demuxer make piecewise are not among them).
// In a sanitized build the sanitizer's own copy functions come first, so
// the copies are not counted there.
//
// PLENKOR_DASH_BENCH_PROGRAM names another plenkor-play to measure in place
// of the one built beside the benchmark (an earlier build, for a figure
// from before a change).
#include "BenchSupport.h"
#include "support/TestService.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifndef PLENKOR_PLAY_PROGRAM
#error "PLENKOR_PLAY_PROGRAM names the built plenkor-play program"
#endif
#ifndef PLENKOR_DEMUX_COUNTER
#error "PLENKOR_DEMUX_COUNTER names the counting library"
#endif

namespace plenkor {
namespace {

namespace fs = std::filesystem;

const int kFastSeconds = plenkor::bench::smokeOr(60, 4);
const int kShortFastSeconds = plenkor::bench::smokeOr(10, 2);
const int kRealTimeSeconds = plenkor::bench::smokeOr(15, 2);
const int kShortRealTimeSeconds = plenkor::bench::smokeOr(5, 2);
const int kRounds = plenkor::bench::smokeOr(3, 1);
constexpr size_t kLeastCountedFragment = 16 * 1024;

std::string playProgram() {
  const char* other = std::getenv("PLENKOR_DASH_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? other : PLENKOR_PLAY_PROGRAM;
}

double seconds(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

// The process's user and system CPU seconds from its own rusage, with the
// given variables added to its environment; negative when it failed.
double cpuOf(std::vector<std::string> arguments, const std::vector<std::string>& variables = {}) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment(variables);
  for (char** each = environ; *each != nullptr; ++each) environment.emplace_back(*each);
  std::vector<char*> envp;
  for (std::string& each : environment) envp.push_back(each.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string readWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// One representation made by the service: its manifest's address, the same
// bytes as one local file, and the sizes of its fragments alone and behind
// the initialisation segment.
struct Stream {
  std::string manifestUrl;
  std::string localFile;
  std::string fragmentSizes;
  int segments = 0;
  // The fragments whose copies are counted.
  int fragments = 0;
};

Stream makeStream(const test::TestService& service, const std::string& codec, int length) {
  const std::string name = "bench-" + codec + std::to_string(length);
  const std::string answer =
      service.fetch("/_dash/make?name=" + name + "&base=" + service.httpUrl("") +
                    "&mode=template&bitrates=128k&signal=noise&segment=2&codec=" + codec +
                    "&seconds=" + std::to_string(length));
  rapidjson::Document made;
  made.Parse(answer.c_str());
  if (made.HasParseError() || !made.IsObject() || !made.HasMember("folder")) return Stream{};
  const fs::path folder = made["folder"].GetString();
  std::vector<fs::path> inits;
  std::vector<fs::path> chunks;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string file = entry.path().filename().string();
    if (file.find("-init-") != std::string::npos) inits.push_back(entry.path());
    if (file.find("-chunk-") != std::string::npos) chunks.push_back(entry.path());
  }
  if (inits.size() != 1 || chunks.empty()) return Stream{};
  std::sort(chunks.begin(), chunks.end());
  Stream stream;
  stream.segments = static_cast<int>(chunks.size());
  stream.manifestUrl = service.httpUrl("/" + name + ".mpd");
  stream.localFile = (bench::mediaFolder() / (name + ".mp4")).string();
  std::ofstream local(stream.localFile, std::ios::binary);
  const std::string init = readWhole(inits.front());
  local << init;
  for (const fs::path& chunk : chunks) {
    const std::string bytes = readWhole(chunk);
    local << bytes;
    // A short last segment could share its size with the many small copies
    // of decoded audio: only the fragments too large for that are counted.
    if (bytes.size() < kLeastCountedFragment) continue;
    if (!stream.fragmentSizes.empty()) stream.fragmentSizes += ",";
    stream.fragmentSizes +=
        std::to_string(bytes.size()) + "," + std::to_string(init.size() + bytes.size());
    ++stream.fragments;
  }
  return local && stream.fragments > 0 ? stream : Stream{};
}

std::vector<std::string> play(const std::string& track, bool realTime) {
  return {playProgram(), "-q", "--device", realTime ? "null" : "wav-fast:/dev/null", track};
}

void DashFragmentPlayback(benchmark::State& state) {
  const std::string codec = state.range(0) == 0 ? "aac" : "flac";
  const bool realTime = state.range(1) != 0;
  const int length = realTime ? kRealTimeSeconds : kFastSeconds;
  const int shortLength = realTime ? kShortRealTimeSeconds : kShortFastSeconds;
  state.SetLabel(codec + (realTime ? " real time" : " fast"));
  // One service for every benchmark of the program, started by the first.
  static std::unique_ptr<test::TestService> service;
  try {
    if (!service) service = std::make_unique<test::TestService>();
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  const Stream stream = makeStream(*service, codec, length);
  // Without a shorter length (a smoke run in real time), no steady state.
  const bool steady = shortLength < length;
  const Stream shortStream = steady ? makeStream(*service, codec, shortLength) : stream;
  if (stream.fragments == 0 || shortStream.fragments == 0) {
    state.SkipWithError("the service could not make the stream");
    return;
  }
  // The least of the rounds, by side and length: the stream and the file,
  // long and short.
  double least[4] = {-1, -1, -1, -1};
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string tracks[4] = {stream.manifestUrl, stream.localFile, shortStream.manifestUrl,
                                     shortStream.localFile};
      for (int which = 0; which < (steady ? 4 : 2); ++which) {
        const double cost = cpuOf(play(tracks[which], realTime));
        if (cost < 0) {
          state.SkipWithError("plenkor-play did not play the audio");
          return;
        }
        least[which] = least[which] < 0 ? cost : std::min(least[which], cost);
      }
    }
  }
  const double ours = least[0];
  const double local = least[1];
  const double added = least[0] - least[2];
  const double localAdded = least[1] - least[3];
  // The counting run, apart from the measured ones: the counter's own
  // copies cost a little.
  const fs::path counts = bench::mediaFolder() / ("counts-" + codec + ".txt");
  std::string preload = std::string("LD_PRELOAD=") + PLENKOR_DEMUX_COUNTER;
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  if (const char* options = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + options;
  if (cpuOf(play(stream.manifestUrl, false),
            {preload, asan, "PLENKOR_DEMUX_COUNT_SIZES=" + stream.fragmentSizes,
             "PLENKOR_DEMUX_COUNT_OUT=" + counts.string()}) < 0) {
    state.SkipWithError("plenkor-play did not play the audio with the counter");
    return;
  }
  std::ifstream countText(counts);
  std::string word;
  long opens = -1;
  long probes = -1;
  long copies = -1;
  countText >> word >> opens >> word >> probes >> word >> copies;
  if (opens < 0) {
    state.SkipWithError("the counter wrote no counts");
    return;
  }
  const double segments = stream.segments;
  state.counters["cpu_ms_per_audio_s"] = 1000.0 * ours / length;
  state.counters["local_cpu_ms_per_audio_s"] = 1000.0 * local / length;
  state.counters["cpu_vs_local"] = ours / local;
  if (steady) {
    state.counters["steady_ms_per_audio_s"] = 1000.0 * added / (length - shortLength);
    state.counters["local_steady_ms_per_audio_s"] = 1000.0 * localAdded / (length - shortLength);
    // On a busy machine the noise can swallow the difference.
    if (localAdded > 0) state.counters["steady_vs_local"] = added / localAdded;
  }
  state.counters["fragments"] = segments;
  state.counters["opens_per_fragment"] = static_cast<double>(opens) / segments;
  state.counters["probes_per_fragment"] = static_cast<double>(probes) / segments;
  state.counters["copies_per_fragment"] =
      static_cast<double>(copies) / static_cast<double>(stream.fragments);
}

BENCHMARK(DashFragmentPlayback)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace plenkor
