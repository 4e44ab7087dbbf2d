// Cost of filing metrics events: the IO pool's time and the bytes written per
// event at several batch sizes (each event rewrites its whole batch), and how
// long Metrics::report keeps its caller while the IO pool is busy.
#include "config/Config.h"
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"
#include "metrics/FlexEvent.h"
#include "metrics/Metrics.h"
#include "services/NevrinMetricsBatch.h"
#include "services/NevrinMetricsReporter.h"
#include "storage/StorageItem.h"

#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace plenkor {
namespace {

namespace fs = std::filesystem;

// The pools, Broker and settings a reporter needs, and a fresh metrics
// folder; no network status, so nothing is uploaded.
class ReporterBenchEnvironment {
 public:
  explicit ReporterBenchEnvironment(int64_t batchSize) {
    Dispatcher::initialize();
    Dispatcher::createPool(Dispatcher::kIOThread, mFactory, [](const std::string&) {});
    Broker::initialize();
    Config::initialize();
    Config::loadFromString(R"({"zarnel":{"metrics":{"batchSize":)" + std::to_string(batchSize) +
                           R"(}}})");
    std::random_device random;
    mFolder = fs::temp_directory_path() / ("plenkor-bench-metrics-" + std::to_string(random()));
    fs::create_directories(mFolder);
    NevrinMetricsReporter::Seams seams = NevrinMetricsReporter::defaultSeams();
    seams.scheduleTimer = [](Task, uint16_t) {};
    reporter = std::make_shared<NevrinMetricsReporter>(mFolder, seams);
  }
  ~ReporterBenchEnvironment() {
    drainIO();
    Dispatcher::destroyPool(Dispatcher::kIOThread);
    Dispatcher::shutdown();
    if (reporter) reporter->shutdown();
    reporter.reset();
    Config::shutdown();
    Broker::shutdown();
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }

  static void drainIO() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    Dispatcher::post(Dispatcher::kIOThread, [done] { done->set_value(); });
    ran.wait_for(std::chrono::seconds(60));
  }

  std::shared_ptr<NevrinMetricsReporter> reporter;

 private:
  std::shared_ptr<ThreadFactoryImpl> mFactory = std::make_shared<ThreadFactoryImpl>();
  fs::path mFolder;
};

FlexEvent benchEvent(int64_t number) {
  FlexEvent event("PlenkorBenchEvent");
  event.setFlexStr1("https://cdn.invalid/track/" + std::to_string(number));
  event.setFlexStr2("DASH");
  event.setFlexNum1(static_cast<double>(number));
  event.setFlexNum2(1234.5);
  return event;
}

// The bytes the k-th event's write stores: the archive of a batch holding k
// events. Summed over one full batch and divided by its size.
double bytesWrittenPerEvent(int64_t batchSize) {
  NevrinMetricsBatch probe("FlexBatch1", nullptr, [](const std::string&, const Error&) {});
  double total = 0;
  for (int64_t i = 0; i < batchSize; ++i) {
    probe.addEvent(benchEvent(i));  // without a store nothing is written
    StorageItem item{StorageIdentifier("Nevrin.Metrics.FlexBatch1")};
    probe.serialize(item);
    total += static_cast<double>(item.value.size());
  }
  return total / static_cast<double>(batchSize);
}

// Files one full batch per iteration and waits until the IO pool has written
// it: the time is the IO pool's work for batchSize events.
void BM_FileEventsIntoBatches(benchmark::State& state) {
  const int64_t batchSize = state.range(0);
  ReporterBenchEnvironment environment(batchSize);
  environment.reporter->start();
  ReporterBenchEnvironment::drainIO();
  std::vector<FlexEvent> events;
  for (int64_t i = 0; i < batchSize; ++i) events.push_back(benchEvent(i));
  for (auto _ : state) {
    for (const FlexEvent& event : events) environment.reporter->report(event);
    ReporterBenchEnvironment::drainIO();
  }
  state.SetItemsProcessed(state.iterations() * batchSize);
  state.counters["bytesWrittenPerEvent"] = bytesWrittenPerEvent(batchSize);
  state.counters["ioTimePerEvent"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batchSize),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FileEventsIntoBatches)
    ->ArgName("batchSize")
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->UseRealTime();

// Metrics::report on the caller while the IO pool is held busy: the caller
// only copies and posts. Reports p50/p99 of single calls.
void BM_ReportLatencyWhileIOBusy(benchmark::State& state) {
  ReporterBenchEnvironment environment(50);
  Metrics::setReporter(environment.reporter);
  ReporterBenchEnvironment::drainIO();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Dispatcher::post(Dispatcher::kIOThread, [released] { released.wait(); });
  const FlexEvent event = benchEvent(7);
  std::vector<double> nanos;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Metrics::report(event);
    nanos.push_back(static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count()));
  }
  release.set_value();
  ReporterBenchEnvironment::drainIO();
  Metrics::shutdown();
  environment.reporter.reset();
  std::sort(nanos.begin(), nanos.end());
  if (!nanos.empty()) {
    state.counters["p50_ns"] = nanos[nanos.size() / 2];
    state.counters["p99_ns"] = nanos[std::min(nanos.size() - 1, nanos.size() * 99 / 100)];
  }
}
BENCHMARK(BM_ReportLatencyWhileIOBusy)->Iterations(plenkor::bench::iterations(5000));

}  // namespace
}  // namespace plenkor
