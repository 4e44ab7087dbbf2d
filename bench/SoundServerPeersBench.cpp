// What real-time playback costs through a desktop's sound server: 60 s of
// AAC, FLAC and MP3 played by plenkor-play through ALSA's default device,
// which goes to the server, and by two peers through the server's own
// protocol: a command-line media player (`mpv --ao=pulse`) and a media
// framework's launcher (`gst-launch-1.0 playbin` with `pulsesink`); and
// the same to no sound at all, each to its null device.
//
// The server is a private one with a null sink, started in the benchmark's
// own temporary folder (its runtime folder, its ALSA configuration); it
// paces playback in real time as a sound card would, and no system or user
// configuration is touched. The three players play the same file at the
// same time, so they meet the same load on the machine; each one's cost is
// its own user and system CPU time (every thread) and its context switches
// (voluntary and forced), from wait4.
//
// "cpu_ratio" and "switch_ratio" set ours against the better peer (the
// smaller of the two peers' figures); 1.0 or less is as cheap as it. The
// peers' own figures are reported beside ours ("*_cpu_s", "*_switches").
// scripts/install-bench-deps installs the peers and scripts/install-deps the
// server; without them the benchmark reports an error and measures nothing.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef PLENKOR_PLAY_PROGRAM
#error "PLENKOR_PLAY_PROGRAM names the built plenkor-play program"
#endif

namespace plenkor {
namespace {

// A smoke run plays 2 s through the server, ours alone: the peers are
// outside programs, and what is measured against them means nothing there.
int playSeconds() { return bench::smokeOr(60, 2); }

using bench::spawnQuiet;

// A process's CPU seconds and context switches; negative CPU when it failed.
struct Cost {
  double cpu = -1;
  double switches = 0;
};

double seconds(const timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

Cost reap(pid_t pid) {
  int status = 0;
  rusage usage{};
  if (pid <= 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return Cost{};
  }
  return Cost{seconds(usage.ru_utime) + seconds(usage.ru_stime),
              static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// The private server, pointed at by this process's environment (and so by
// every player it starts) while it lives.
class SoundServer {
 public:
  explicit SoundServer(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "run" / "pulse");
    std::filesystem::create_directories(folder / "home");
    const std::string alsaConfig = (folder / "asound.conf").string();
    std::ofstream(alsaConfig) << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
    const std::string socket = (folder / "run" / "pulse" / "native").string();
    ::setenv("XDG_RUNTIME_DIR", (folder / "run").c_str(), 1);
    ::setenv("PULSE_RUNTIME_PATH", (folder / "run" / "pulse").c_str(), 1);
    ::setenv("PULSE_STATE_PATH", (folder / "state").c_str(), 1);
    ::setenv("HOME", (folder / "home").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + alsaConfig).c_str(), 1);
    mPid = spawnQuiet(
        {"pulseaudio", "-n", "--daemonize=no", "--system=no", "--disallow-exit",
         "--exit-idle-time=-1", "--use-pid-file=no",
         "--load=module-null-sink sink_name=bench rate=48000 format=float32le channels=2",
         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket});
  }
  ~SoundServer() {
    if (mPid <= 0) return;
    ::kill(mPid, SIGTERM);
    ::waitpid(mPid, nullptr, 0);
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // True once the server answers; false when it does not within the limit.
  bool ready() const {
    for (int attempt = 0; mPid > 0 && attempt < 200; ++attempt) {
      if (reap(spawnQuiet({"pactl", "info"})).cpu >= 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t mPid = -1;
};

// Plays the track with ours and, unless this is a smoke run, the two peers
// at the same time, and reports what each cost.
void measureAgainstPeers(benchmark::State& state, std::vector<std::string> ours,
                         std::vector<std::string> player, std::vector<std::string> framework) {
  Cost oursCost;
  Cost playerCost;
  Cost frameworkCost;
  for (auto _ : state) {
    const pid_t oursPid = spawnQuiet(ours);
    if (bench::smokeRun()) {
      oursCost = reap(oursPid);
      continue;
    }
    const pid_t playerPid = spawnQuiet(player);
    const pid_t frameworkPid = spawnQuiet(framework);
    oursCost = reap(oursPid);
    playerCost = reap(playerPid);
    frameworkCost = reap(frameworkPid);
  }
  if (oursCost.cpu < 0) {
    state.SkipWithError("plenkor-play did not play the track");
    return;
  }
  if (bench::smokeRun()) return;
  if (playerCost.cpu < 0 || frameworkCost.cpu < 0) {
    state.SkipWithError("a peer did not play the track (scripts/install-bench-deps installs them)");
    return;
  }
  const double betterCpu = std::min(playerCost.cpu, frameworkCost.cpu);
  const double betterSwitches = std::min(playerCost.switches, frameworkCost.switches);
  state.counters["cpu_s"] = oursCost.cpu;
  state.counters["switches"] = oursCost.switches;
  state.counters["mpv_cpu_s"] = playerCost.cpu;
  state.counters["mpv_switches"] = playerCost.switches;
  state.counters["gst_cpu_s"] = frameworkCost.cpu;
  state.counters["gst_switches"] = frameworkCost.switches;
  state.counters["cpu_ratio"] = betterCpu > 0 ? oursCost.cpu / betterCpu : 0;
  state.counters["switch_ratio"] = betterSwitches > 0 ? oursCost.switches / betterSwitches : 0;
}

// The benchmark's codec (its argument) and the track made in it; empty,
// with the benchmark skipped, when ffmpeg could not make it.
std::string trackFor(benchmark::State& state, const bench::ToneCodec& codec) {
  state.SetLabel(codec.extension);
  const std::string track = bench::makeTone(codec, playSeconds());
  if (track.empty()) state.SkipWithError("ffmpeg could not make the media");
  return track;
}

void SoundServerPeers(benchmark::State& state) {
  const bench::ToneCodec& codec = bench::toneCodecs()[static_cast<size_t>(state.range(0))];
  const std::string track = trackFor(state, codec);
  if (track.empty()) return;
  SoundServer server(bench::mediaFolder() / ("server-" + std::string(codec.extension)));
  if (!server.ready()) {
    state.SkipWithError("the sound server did not start (scripts/install-deps installs it)");
    return;
  }
  measureAgainstPeers(state, {PLENKOR_PLAY_PROGRAM, "-q", "--device", "alsa", track},
                      {"mpv", "--no-config", "--really-quiet", "--no-video", "--ao=pulse", track},
                      {"gst-launch-1.0", "-q", "playbin", "uri=file://" + track,
                       "audio-sink=pulsesink", "video-sink=fakesink"});
}

// The same in real time to no sound at all, as a renderer on a server or a
// test host plays: ours to its null device, the peers to theirs (`mpv
// --ao=null`, a `fakesink` that keeps to the clock). What is left is what
// decoding and pacing cost, without a sound server's share.
void NullDevicePeers(benchmark::State& state) {
  const bench::ToneCodec& codec = bench::toneCodecs()[static_cast<size_t>(state.range(0))];
  const std::string track = trackFor(state, codec);
  if (track.empty()) return;
  measureAgainstPeers(state, {PLENKOR_PLAY_PROGRAM, "-q", "--device", "null", track},
                      {"mpv", "--no-config", "--really-quiet", "--no-video", "--ao=null", track},
                      {"gst-launch-1.0", "-q", "playbin", "uri=file://" + track,
                       "audio-sink=fakesink sync=true", "video-sink=fakesink"});
}

BENCHMARK(SoundServerPeers)
    ->DenseRange(0, 2)
    ->Iterations(plenkor::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK(NullDevicePeers)
    ->DenseRange(0, 2)
    ->Iterations(plenkor::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace plenkor
