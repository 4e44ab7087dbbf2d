// Cost of a publish on the publisher's thread with 0, 1 and 10 matching
// subscriptions, and of publishing a name nobody subscribed to.
#include "core/Broker.h"
#include "core/Connection.h"
#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"

#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {
namespace {

constexpr auto kPool = Dispatcher::kMainThread;

// The static's initialiser runs once per process, so the repeated calls the library makes to each
// benchmark function share one pool and one broker.
void ensureRuntime() {
  static const bool started = [] {
    Dispatcher::initialize();
    Dispatcher::createPool(kPool, std::make_shared<ThreadFactoryImpl>(), nullptr);
    Broker::initialize();
    return true;
  }();
  (void)started;
}

// Blocks the caller until the pool has run a marker task; the wait also keeps `done` alive for the
// lambda that refers to it.
void drain() {
  std::promise<void> done;
  Dispatcher::post(kPool, [&done] { done.set_value(); });
  done.get_future().wait();
}

void BM_Publish(benchmark::State& state) {
  ensureRuntime();
  std::vector<std::shared_ptr<Connection>> connections;
  for (int i = 0; i < state.range(0); ++i) {
    connections.push_back(Broker::subscribe(
        "AudioPipeline.Play", [](const AnyArgs&) {}, kPool));
  }
  // Built once outside the loop, so the timing leaves out the cost of making the arguments.
  const AnyArgs values = AnyArgs(int64_t{42}).add(std::string("track"));
  long published = 0;
  for (auto _ : state) {
    Broker::publish("AudioPipeline.Play", values);
    // Keep the pool's queue short without counting its work.
    if (++published % 4096 == 0) {
      // Reached first after publish 4096, then 8192; the pause keeps the wait out of the result.
      state.PauseTiming();
      drain();
      state.ResumeTiming();
    }
  }
  // Follows up to 4095 publishes not yet drained, while `connections` still exists.
  drain();
}
BENCHMARK(BM_Publish)->Arg(0)->Arg(1)->Arg(10);

void BM_PublishUnsubscribedName(benchmark::State& state) {
  ensureRuntime();
  // Gives the broker one subscription under a different name, so the lookup misses in a table that
  // is not empty.
  auto unrelated = Broker::subscribe(
      "Track.SeekFinished", [](const AnyArgs&) {}, kPool);
  const AnyArgs values;
  for (auto _ : state) Broker::publish("MetricsAggregator.TrackStreamed", values);
}
BENCHMARK(BM_PublishUnsubscribedName);

}  // namespace
}  // namespace plenkor
