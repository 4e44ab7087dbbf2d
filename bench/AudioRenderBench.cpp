// The render cycle under load: a real driver on the null device playing in
// real time from a frame queue that the main pool refills, while the main
// pool is also kept busy the way decoding and filtering keep it. Reports the
// duration of the engine's part of each cycle (p50, p99, max), the longest
// gap between two cycles and the starved cycles.
//
// The run lasts PLENKOR_RENDER_BENCH_SECONDS seconds (30 by default).
#include "audio/AudioDriverImpl.h"
#include "audio/FrameQueue.h"
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/MonotonicClock.h"
#include "core/ThreadFactoryImpl.h"
#include "decode/Frame.h"
#include "platform/audio/VirtualAudioSystem.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

constexpr int kSamplesPerFrame = 1024;

// The pipeline's part of the cycle, timed.
class TimedEngine : public AudioDriver::EngineCallback {
 public:
  TimedEngine() : queue(44, 22, 12) { durations.reserve(200000); }

  uint32_t renderCallback(uint32_t frameCount, bool* flag, uint8_t** buffer,
                          int32_t channels) override {
    mCycleStart = MonotonicClock::now();
    if (mLastCycleStart != 0) mLongestGap = std::max(mLongestGap, mCycleStart - mLastCycleStart);
    mLastCycleStart = mCycleStart;
    return queue.read(frameCount, flag, buffer, channels);
  }

  void onDriverStateChanged(bool starved, bool) override {
    if (starved && mStarted) ++starvedCycles;
    if (!starved) mStarted = true;
    if (durations.size() < durations.capacity())
      durations.push_back(MonotonicClock::now() - mCycleStart);
  }

  FrameQueue queue;
  std::vector<int64_t> durations;  // render thread only until the driver stops
  int64_t starvedCycles = 0;
  int64_t longestGap() const { return mLongestGap; }

 private:
  int64_t mCycleStart = 0;
  int64_t mLastCycleStart = 0;
  int64_t mLongestGap = 0;
  bool mStarted = false;  // starved cycles before the first frames do not count
};

void fillFrame(Frame& frame, int32_t position) {
  AVFrame* source = av_frame_alloc();
  source->format = AV_SAMPLE_FMT_FLT;
  source->nb_samples = kSamplesPerFrame;
  source->sample_rate = 48000;
  av_channel_layout_default(&source->ch_layout, 2);
  av_frame_get_buffer(source, 0);
  std::fill_n(reinterpret_cast<float*>(source->data[0]), 2 * kSamplesPerFrame, 0.1f);
  source->pts = 0;
  frame.assignFromAVFrame(1, position, 3600000, AudioAttributes(), *source);
  av_frame_free(&source);
}

// Main pool: refill the queue, as frame production does.
void produce(TimedEngine& engine, std::atomic<int32_t>& position) {
  while (engine.queue.writableCount(false) > 0) {
    FrameQueue::FramePtr frame;
    if (!engine.queue.takeFreeFrame(frame)) frame = std::make_shared<Frame>();
    fillFrame(*frame, position.fetch_add(21));
    engine.queue.push(frame);
  }
}

// Main pool: a stretch of work like decoding and filtering a high-resolution block.
void busyWork(std::chrono::microseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  volatile double sink = 0;
  while (std::chrono::steady_clock::now() < until) sink = sink + 1.0;
}

bool runOnMain(std::function<void()> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  Dispatcher::post(Dispatcher::kMainThread, [task = std::move(task), done] {
    task();
    done->set_value();
  });
  return ran.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

void BM_RenderCycleWhileMainThreadBusy(benchmark::State& state) {
  const char* seconds = std::getenv("PLENKOR_RENDER_BENCH_SECONDS");
  const auto runLength = std::chrono::seconds(seconds ? std::max(1, std::atoi(seconds)) : 30);

  Dispatcher::initialize();
  Dispatcher::createPool(Dispatcher::kMainThread, std::make_shared<ThreadFactoryImpl>(), nullptr);
  Broker::initialize();
  auto system = VirtualAudioSystem::create({});

  TimedEngine engine;
  std::atomic<int32_t> position{0};
  engine.queue.framesNeeded.connect(
      [&] { Dispatcher::post(Dispatcher::kMainThread, [&] { produce(engine, position); }); });
  auto driver = std::make_shared<AudioDriverImpl>([system] { return system; });
  driver->initialize(&engine, nullptr);

  for (auto _ : state) {
    runOnMain([&] {
      produce(engine, position);
      driver->start();
    });
    const auto end = std::chrono::steady_clock::now() + runLength;
    // Keep the main pool about 60 % busy in 3 ms stretches.
    while (std::chrono::steady_clock::now() < end) {
      Dispatcher::post(Dispatcher::kMainThread, [] { busyWork(std::chrono::microseconds(3000)); });
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runOnMain([&] { driver->stop(); });
  }

  std::vector<int64_t> sorted = engine.durations;
  std::sort(sorted.begin(), sorted.end());
  auto percentile = [&sorted](double p) {
    return sorted.empty()
               ? 0.0
               : static_cast<double>(
                     sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))]) /
                     1000.0;
  };
  state.counters["cycles"] = static_cast<double>(sorted.size());
  state.counters["cycle_p50_us"] = percentile(0.50);
  state.counters["cycle_p99_us"] = percentile(0.99);
  state.counters["cycle_max_us"] =
      sorted.empty() ? 0.0 : static_cast<double>(sorted.back()) / 1000.0;
  state.counters["longest_gap_ms"] = static_cast<double>(engine.longestGap()) / 1e6;
  state.counters["starved_cycles"] = static_cast<double>(engine.starvedCycles);

  driver.reset();
  Broker::shutdown();
  Dispatcher::destroyPool(Dispatcher::kMainThread);
  Dispatcher::shutdown();
}

BENCHMARK(BM_RenderCycleWhileMainThreadBusy)
    ->Iterations(plenkor::bench::iterations(1))
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace plenkor
