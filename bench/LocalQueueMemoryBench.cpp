// The memory of a long queue of local tracks: a real pipeline plays a queue
// of one short local file, then a queue of 1,500 of them, through the real
// driver on a free-running virtual device. Reports each run's peak resident
// memory ("peak_rss_MB_one_track", "peak_rss_MB_queue"), their difference
// ("queue_growth_MB") and the most files the process held open while the
// queue played ("open_files_peak"). The queue may cost a few prepared tracks
// more than one track does, never one decoder per queued track.
#include "PipelineBenchSupport.h"
#include "audio/AudioDriverImpl.h"
#include "audio/AudioPipeline.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/EventNames.h"
#include "core/MonotonicClock.h"
#include "core/ThreadFactoryImpl.h"
#include "core/TrackURI.h"
#include "platform/audio/AudioDeviceBackend.h"
#include "platform/audio/VirtualAudioSystem.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace plenkor {
namespace {

const size_t kQueueLength = plenkor::bench::smokeOr<size_t>(1500, 20);

// A fifth of a second of FLAC, made by the ffmpeg program; empty on failure.
std::string makeTrack(const std::filesystem::path& folder) {
  const std::string path = (folder / "short.flac").string();
  std::vector<std::string> arguments = {
      "ffmpeg", "-nostdin", "-v",
      "error",  "-y",       "-f",
      "lavfi",  "-i",       "sine=frequency=440:sample_rate=48000:duration=0.2",
      "-ac",    "2",        "-c:a",
      "flac",   path};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
    return std::string();
  int status = 0;
  const bool made =
      waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return made ? path : std::string();
}

// The process's peak resident memory in MB since the last reset (VmHWM).
double peakRssMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Starts a new peak at the present resident memory; false when the kernel
// does not allow it.
bool resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

int openFiles() {
  int count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

template <typename Work>
void onMain(Work work) {
  bench::onMain(work, std::chrono::seconds(60));
}

struct Run {
  bool ended = false;
  size_t tracksPlayed = 0;
  int openFilesPeak = 0;
};

// Plays the queue to its end; the open files are counted at every track change.
Run play(const std::vector<TrackURI>& uris) {
  Run run;
  auto driver = std::make_shared<AudioDriverImpl>();
  auto pipeline = std::make_unique<AudioPipeline>(driver, 0);
  pipeline->init();
  if (driver->initialize(pipeline.get(), nullptr).isError()) return run;
  auto ended = std::make_shared<std::promise<void>>();
  auto end = ended->get_future();
  auto changes = std::make_shared<std::atomic<size_t>>(0);
  auto filesPeak = std::make_shared<std::atomic<int>>(0);
  auto endSeen = std::make_shared<std::atomic<bool>>(false);
  auto pause = Broker::subscribe(
      EventNames::kAudioPipelinePause,
      [ended, endSeen](const AnyArgs&) {
        if (!endSeen->exchange(true)) ended->set_value();
      },
      Dispatcher::kApplicationCallbackThread);
  auto trackChange = Broker::subscribe(
      EventNames::kFrameQueueTrackChanged,
      [changes, filesPeak](const AnyArgs&) {
        ++*changes;
        *filesPeak = std::max(filesPeak->load(), openFiles());
      },
      Dispatcher::kApplicationCallbackThread);
  AudioPipeline* raw = pipeline.get();
  onMain([raw, uris] { raw->startPipeline(uris, MonotonicClock::Clock::now()); });
  run.ended = end.wait_for(std::chrono::minutes(10)) == std::future_status::ready;
  onMain([driver] { driver->stop(); });
  pause.reset();
  trackChange.reset();
  // Destroyed on the main pool, where its tracks live; the driver is stopped.
  onMain([&pipeline, &driver] {
    driver.reset();
    pipeline.reset();
  });
  // The last change is to no track.
  run.tracksPlayed = changes->load() > 0 ? changes->load() - 1 : 0;
  run.openFilesPeak = filesPeak->load();
  return run;
}

void BM_LocalQueuePeakRss(benchmark::State& state) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "plenkor-queue-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path folder(pattern);
  const std::string path = makeTrack(folder);
  if (path.empty()) {
    state.SkipWithError("ffmpeg could not make the media");
    std::filesystem::remove_all(folder);
    return;
  }
  {
    // The pools, the Broker and the free-running device, for this scope.
    const bench::PipelineBench environment(true);
    for (auto _ : state) {
      // The one-track queue first, so that what the process keeps from any
      // playback is in both figures.
      bool resettable = resetPeakRss();
      const Run one = play({TrackURI("file://" + path)});
      const double oneTrackPeak = peakRssMegabytes();
      resettable = resetPeakRss() && resettable;
      std::vector<TrackURI> uris;
      for (size_t i = 0; i < kQueueLength; ++i) uris.emplace_back("file://" + path);
      const Run queue = play(uris);
      const double queuePeak = peakRssMegabytes();
      if (!one.ended || !queue.ended || !resettable) {
        state.SkipWithError(!resettable ? "the peak resident memory cannot be reset"
                                        : "playback did not end");
        break;
      }
      state.counters["peak_rss_MB_one_track"] = oneTrackPeak;
      state.counters["peak_rss_MB_queue"] = queuePeak;
      state.counters["queue_growth_MB"] = queuePeak - oneTrackPeak;
      state.counters["tracks_played"] = static_cast<double>(queue.tracksPlayed);
      state.counters["open_files_peak"] = queue.openFilesPeak;
    }
  }
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_LocalQueuePeakRss)
    ->Iterations(plenkor::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace plenkor
