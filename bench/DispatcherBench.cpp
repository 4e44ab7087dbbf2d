// Cost of moving work between threads: post latency and throughput, lateness
// of delayed tasks, and the thread-local pool checks.
#include "core/Dispatcher.h"
#include "core/DispatcherPool.h"
#include "core/MonotonicClock.h"
#include "core/ThreadFactoryImpl.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

constexpr auto kPool = Dispatcher::kIOThread;

// Pools live for the whole benchmark process.
void ensurePools() {
  static const bool started = [] {
    Dispatcher::initialize();
    auto factory = std::make_shared<ThreadFactoryImpl>();
    Dispatcher::createPool(kPool, factory, nullptr);
    Dispatcher::createPool(Dispatcher::kMainThread, factory, nullptr);
    return true;
  }();
  (void)started;
}

void drain(Dispatcher::PoolType type) {
  std::promise<void> done;
  Dispatcher::post(type, [&done] { done.set_value(); });
  done.get_future().wait();
}

// From post on this thread to the task running on the pool's thread, with the
// pool asleep in between.
void BM_PostLatency(benchmark::State& state) {
  ensurePools();
  std::atomic<int64_t> ranAt{0};
  std::vector<int64_t> samples;
  for (auto _ : state) {
    ranAt.store(0);
    const int64_t postedAt = MonotonicClock::now();
    Dispatcher::post(kPool, [&ranAt] { ranAt.store(MonotonicClock::now()); });
    int64_t ran = 0;
    while ((ran = ranAt.load()) == 0) {
    }
    samples.push_back(ran - postedAt);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2] / 1000.0;
    state.counters["p99_us"] = samples[samples.size() * 99 / 100] / 1000.0;
  }
}
BENCHMARK(BM_PostLatency);

// Posts per second into one pool from 1 and 4 producer threads, including
// the time the pool takes to run them all.
void BM_PostThroughput(benchmark::State& state) {
  ensurePools();
  constexpr int kBatch = 1000;
  std::atomic<long> ran{0};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Dispatcher::post(kPool, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
    }
  }
  drain(kPool);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostThroughput)->Threads(1)->Threads(4)->UseRealTime();

// The same posts straight to the pool, without the registry lookup.
void BM_PoolPostThroughput(benchmark::State& state) {
  ensurePools();
  std::shared_ptr<Dispatcher::Pool> pool = Dispatcher::getPool(kPool);
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) pool->post([] {});
  }
  drain(kPool);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PoolPostThroughput)->Threads(1)->Threads(4)->UseRealTime();

// How late a delayed task runs after its due time on an otherwise idle pool.
void BM_DelayedLateness(benchmark::State& state) {
  ensurePools();
  const auto delay = boost::posix_time::milliseconds(state.range(0));
  std::vector<int64_t> lateness;
  for (auto _ : state) {
    std::promise<int64_t> ranAt;
    const int64_t due = MonotonicClock::now() + delay.total_milliseconds() * 1'000'000;
    Dispatcher::postDelayed(
        kPool, [&ranAt] { ranAt.set_value(MonotonicClock::now()); }, delay);
    lateness.push_back(ranAt.get_future().get() - due);
  }
  std::sort(lateness.begin(), lateness.end());
  if (!lateness.empty()) {
    state.counters["late_p50_us"] = lateness[lateness.size() / 2] / 1000.0;
    state.counters["late_p99_us"] = lateness[lateness.size() * 99 / 100] / 1000.0;
  }
}
BENCHMARK(BM_DelayedLateness)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(plenkor::bench::iterations(200))
    ->UseRealTime();

void BM_IsCurrentPool(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Dispatcher::isCurrentPool(Dispatcher::kMainThread));
}
BENCHMARK(BM_IsCurrentPool);

}  // namespace
}  // namespace plenkor
