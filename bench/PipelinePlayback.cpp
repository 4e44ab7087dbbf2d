// The cost of playing: a real pipeline plays a local file to its end through
// the real driver on the null device, in real time, with the equaliser on.
// Reports the process's CPU time per second of played audio
// ("cpu_ms_per_audio_s") and how often the main pool's thread woke up per
// second of audio ("main_wakeups_per_s", its voluntary context switches),
// for AAC, FLAC and MP3.
//
// Each file plays PLENKOR_PIPELINE_BENCH_SECONDS seconds (8 by default).
#include "audio/AudioDriverImpl.h"
#include "audio/AudioPipeline.h"
#include "audio/AudioPipelineEvents.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/EventNames.h"
#include "core/ThreadFactoryImpl.h"
#include "core/TrackURI.h"
#include "platform/audio/AudioDeviceBackend.h"
#include "platform/audio/VirtualAudioSystem.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace plenkor {
namespace {

int playSeconds() {
  const char* text = std::getenv("PLENKOR_PIPELINE_BENCH_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 8;
}

// Runs ffmpeg without a shell; true when it succeeded.
bool runFfmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Codec {
  const char* extension;
  std::vector<std::string> options;
};

const Codec kCodecs[] = {
    {"m4a", {"-c:a", "aac", "-b:a", "256k"}},
    {"flac", {"-c:a", "flac"}},
    {"mp3", {"-c:a", "libmp3lame", "-b:a", "320k"}},
};

std::string makeMedia(const Codec& codec) {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "plenkor-pipeline-bench-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()) != nullptr ? pattern : std::string());
  }();
  if (folder.empty()) return std::string();
  const std::string path = (folder / (std::string("tone.") + codec.extension)).string();
  if (std::filesystem::exists(path)) return path;
  std::vector<std::string> arguments = {
      "-f", "lavfi", "-i",
      "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(playSeconds()), "-ac", "2"};
  arguments.insert(arguments.end(), codec.options.begin(), codec.options.end());
  arguments.push_back(path);
  return runFfmpeg(arguments) ? path : std::string();
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The main pool thread's voluntary context switches so far.
long mainThreadWakeups() {
  auto result = std::make_shared<std::promise<long>>();
  auto future = result->get_future();
  Dispatcher::post(Dispatcher::kMainThread, [result] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    result->set_value(usage.ru_nvcsw);
  });
  return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? future.get() : 0;
}

template <typename Work>
void onMain(Work work) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  Dispatcher::post(Dispatcher::kMainThread, [work, done] {
    work();
    done->set_value();
  });
  ran.wait_for(std::chrono::seconds(20));
}

void PipelinePlayback(benchmark::State& state) {
  const Codec& codec = kCodecs[state.range(0)];
  state.SetLabel(codec.extension);
  const std::string path = makeMedia(codec);
  if (path.empty()) {
    state.SkipWithError("ffmpeg could not make the media");
    return;
  }
  Dispatcher::initialize();
  auto factory = std::make_shared<ThreadFactoryImpl>();
  const Dispatcher::PoolType pools[] = {Dispatcher::kMainThread, Dispatcher::kIOThread,
                                        Dispatcher::kApplicationCallbackThread};
  for (Dispatcher::PoolType pool : pools) Dispatcher::createPool(pool, factory, [](const std::string&) {});
  Broker::initialize();
  auto system = VirtualAudioSystem::create(VirtualAudioSystem::Options());
  AudioDeviceBackend::setFactoryForTesting([system] { return system; });

  double cpuSeconds = 0;
  long wakeups = 0;
  for (auto _ : state) {
    auto driver = std::make_shared<AudioDriverImpl>();
    const int32_t layout = 1;
    auto pipeline = std::make_unique<AudioPipeline>(driver, layout);
    pipeline->init();
    if (driver->initialize(pipeline.get(), nullptr).isError()) {
      state.SkipWithError("the null device did not open");
      break;
    }
    auto ended = std::make_shared<std::promise<void>>();
    auto end = ended->get_future();
    auto connection = Broker::subscribe(
        EventNames::kAudioPipelinePause, [ended](const AnyArgs&) { ended->set_value(); },
        Dispatcher::kApplicationCallbackThread);
    AudioPipeline* raw = pipeline.get();
    onMain([raw] {
      raw->setEqualizerSettings({EqualizerBandGain{600, 0}, EqualizerBandGain{-300, 3},
                                 EqualizerBandGain{400, 7}});
      raw->setBassGain(300);
      raw->setTrebleGain(-200);
    });
    const std::vector<TrackURI> uris = {TrackURI("file://" + path)};
    const long wakeupsBefore = mainThreadWakeups();
    const double cpuBefore = processCpuSeconds();
    onMain([raw, uris] { raw->startPipeline(uris, MonotonicClock::Clock::now()); });
    end.wait_for(std::chrono::seconds(playSeconds() * 3 + 20));
    cpuSeconds += processCpuSeconds() - cpuBefore;
    wakeups += mainThreadWakeups() - wakeupsBefore;
    onMain([driver] { driver->stop(); });
    connection.reset();
    Dispatcher::post(Dispatcher::kMainThread, [] {});
    // Destroyed on the main pool, where its tracks live; the driver is stopped.
    onMain([&pipeline, &driver] {
      driver.reset();
      pipeline.reset();
    });
  }
  const double audioSeconds = static_cast<double>(playSeconds()) * static_cast<double>(state.iterations());
  state.counters["cpu_ms_per_audio_s"] = audioSeconds > 0 ? 1000.0 * cpuSeconds / audioSeconds : 0;
  state.counters["main_wakeups_per_s"] = audioSeconds > 0 ? static_cast<double>(wakeups) / audioSeconds : 0;

  for (Dispatcher::PoolType pool : pools) Dispatcher::destroyPool(pool);
  AudioDeviceBackend::setFactoryForTesting({});
  Broker::shutdown();
  Dispatcher::shutdown();
}

BENCHMARK(PipelinePlayback)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace plenkor
