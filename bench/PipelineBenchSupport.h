// The pipeline the playback benchmarks drive: the engine's pools, its
// Broker, the simulated audio device and a real pipeline and driver playing
// one local file to its end. Shared by the benchmark and by the host program
// that plays a file in a process of its own.
#pragma once

#include "BenchSupport.h"
#include "audio/AudioDriverImpl.h"
#include "audio/AudioPipeline.h"
#include "audio/AudioPipelineEvents.h"
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/EventNames.h"
#include "core/ThreadFactoryImpl.h"
#include "core/TrackURI.h"
#include "platform/audio/VirtualAudioSystem.h"

#include <plenkor/EqualizerBandGain.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace bench {

// The filter settings of the "filters on" runs.
inline constexpr int32_t kBassGain = 300;
inline constexpr int32_t kTrebleGain = -200;
inline const std::vector<EqualizerBandGain> kEqualizerGains = {
    EqualizerBandGain{600, 0}, EqualizerBandGain{-300, 3}, EqualizerBandGain{400, 7}};

inline double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Every thread's context switches so far, voluntary and forced.
inline long processSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// The main pool thread's voluntary context switches so far.
inline long mainThreadWakeups() {
  auto result = std::make_shared<std::promise<long>>();
  auto future = result->get_future();
  Dispatcher::post(Dispatcher::kMainThread, [result] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    result->set_value(usage.ru_nvcsw);
  });
  return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? future.get() : 0;
}

// The pools and the Broker a pipeline needs, and the device it plays to.
class PipelineBench {
 public:
  explicit PipelineBench(bool freeRunning) {
    Dispatcher::initialize();
    auto factory = std::make_shared<ThreadFactoryImpl>();
    for (Dispatcher::PoolType pool : kPools)
      Dispatcher::createPool(pool, factory, [](const std::string&) {});
    Broker::initialize();
    VirtualAudioSystem::Options options;
    options.freeRunning = freeRunning;
    mSystem = VirtualAudioSystem::create(options);
  }
  ~PipelineBench() {
    for (Dispatcher::PoolType pool : kPools) Dispatcher::destroyPool(pool);
    Broker::shutdown();
    Dispatcher::shutdown();
  }

  struct Run {
    bool played = false;
    double cpuSeconds = 0;
    long mainWakeups = 0;
    long switches = 0;
  };

  // Plays the file to its end; the filters set on the main pool first.
  Run play(const std::string& path, bool filtersOn, std::chrono::seconds limit) {
    Run run;
    auto driver = std::make_shared<AudioDriverImpl>([system = mSystem] { return system; });
    const int32_t layout = 1;
    auto pipeline = std::make_unique<AudioPipeline>(driver, layout);
    pipeline->init();
    if (driver->initialize(pipeline.get(), nullptr).isError()) return run;
    // The play ends at the pipeline's pause, or at once when the track
    // fails (a file that does not open), which no pause follows.
    struct Outcome {
      std::promise<void> promise;
      std::once_flag once;
      std::atomic<bool> failed{false};
      void end(bool failure) {
        if (failure) failed = true;
        std::call_once(once, [this] { promise.set_value(); });
      }
    };
    auto outcome = std::make_shared<Outcome>();
    auto end = outcome->promise.get_future();
    auto connection = Broker::subscribe(
        EventNames::kAudioPipelinePause, [outcome](const AnyArgs&) { outcome->end(false); },
        Dispatcher::kApplicationCallbackThread);
    auto initFailed = Broker::subscribe(
        EventNames::kAudioPipelineTrackInitFailed,
        [outcome](const AnyArgs&) { outcome->end(true); }, Dispatcher::kApplicationCallbackThread);
    auto playFailed = Broker::subscribe(
        EventNames::kAudioPipelineTrackPlaybackFailed,
        [outcome](const AnyArgs&) { outcome->end(true); }, Dispatcher::kApplicationCallbackThread);
    AudioPipeline* raw = pipeline.get();
    if (filtersOn) {
      bench::onMain(
          [raw] {
            raw->settings().setEqualizerSettings(kEqualizerGains);
            raw->settings().setBassGain(kBassGain);
            raw->settings().setTrebleGain(kTrebleGain);
          },
          kMainLimit);
    }
    const std::vector<TrackURI> uris = {TrackURI("file://" + path)};
    const long wakeupsBefore = mainThreadWakeups();
    const long switchesBefore = processSwitches();
    const double cpuBefore = processCpuSeconds();
    bench::onMain([raw, uris] { raw->startPipeline(uris, MonotonicClock::Clock::now()); },
                  kMainLimit);
    run.played = end.wait_for(limit) == std::future_status::ready && !outcome->failed;
    run.cpuSeconds = processCpuSeconds() - cpuBefore;
    run.switches = processSwitches() - switchesBefore;
    run.mainWakeups = mainThreadWakeups() - wakeupsBefore;
    bench::onMain([driver] { driver->stop(); }, kMainLimit);
    connection.reset();
    initFailed.reset();
    playFailed.reset();
    // Destroyed on the main pool, where its tracks live; the driver is stopped.
    bench::onMain(
        [&pipeline, &driver] {
          driver.reset();
          pipeline.reset();
        },
        kMainLimit);
    return run;
  }

 private:
  static constexpr std::chrono::seconds kMainLimit{20};
  std::shared_ptr<VirtualAudioSystem> mSystem;
  static constexpr Dispatcher::PoolType kPools[] = {Dispatcher::kMainThread, Dispatcher::kIOThread,
                                                    Dispatcher::kApplicationCallbackThread};
};

}  // namespace bench
}  // namespace plenkor
