// Cost of the download engine's progress and transfer-speed bookkeeping for
// four parallel downloads. Each iteration is one simulated second on a clock
// the benchmark moves: every 50 ms each download reports its progress and a
// transfer sample. Counters: listener posts per simulated second (every
// notice at a 0 ms interval, one per download at 1000 ms) and the time per
// transfer sample, whose pruning walks the 60 s window (4,800 samples).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/Clock.h"
#include "core/Dispatcher.h"
#include "core/ThreadFactoryImpl.h"
#include "downloads/DownloadCoordinatorEngine.h"
#include "downloads/DownloadOutcomes.h"
#include "downloads/ThroughputWindow.h"
#include "network/NetworkStatus.h"
#include "network/Request.h"

#include <plenkor/DownloadCoordinatorListener.h>
#include <plenkor/NetworkStatusProvider.h>
#include "../tests/support/FunctionClock.h"
#include "../tests/support/QuietDownloadListener.h"
#include "../tests/support/SilentDownloadServices.h"

namespace plenkor {
namespace {

constexpr int kDownloads = 4;
constexpr int kTickMs = 50;

class CountingProgressListener : public test::QuietDownloadListener {
 public:
  void downloadProgressUpdated(const std::string&, float) override { ++progressCalls; }

  std::atomic<int64_t> progressCalls{0};
};

class ConnectedBenchProvider : public NetworkStatusProvider {
 public:
  std::string getNetworkType() override { return "WIFI"; }
  bool isConnected() override { return true; }
  void startMonitoring(const std::shared_ptr<NetworkReachabilityNotifier>&) override {}
  void stopMonitoring() override {}
};

void BM_DownloadProgressAndSamples(benchmark::State& state) {
  const int64_t intervalMs = state.range(0);
  Dispatcher::initialize();
  auto factory = std::make_shared<ThreadFactoryImpl>();
  // The coordinator keeps its ledger on the download pool.
  for (auto pool : {Dispatcher::kMainThread, Dispatcher::kIOThread,
                    Dispatcher::kApplicationCallbackThread, Dispatcher::kDownloadThread}) {
    Dispatcher::createPool(pool, factory, [](const std::string&) {});
  }
  NetworkStatus::initialize();
  NetworkStatus::setProvider(std::make_shared<ConnectedBenchProvider>());

  auto clockMs = std::make_shared<std::atomic<int64_t>>(0);
  const int64_t baseMs = systemClock().monotonicMillis() + 3600 * 1000;
  const test::FunctionClock clock([clockMs, baseMs] { return baseMs + clockMs->load(); });
  DownloadCoordinatorConfig config;
  config.downloadStoragePath = std::filesystem::temp_directory_path().string();
  config.primaryDownloadStoragePath = std::filesystem::temp_directory_path().string();
  config.concurrentDownloadLimit = kDownloads;
  config.optionalStorageValue = intervalMs;
  auto listener = std::make_shared<CountingProgressListener>();
  auto engine = DownloadCoordinatorEngine::create(
      listener, config,
      [](const DownloadStorageConfig&, const std::function<void()>& ready) { ready(); }, clock,
      // Each download stays where its start left it: no request leaves the
      // host, and only the bookkeeping below is measured.
      test::silentDownloadServices());
  std::vector<DownloadRequest> requests;
  std::vector<URI> uris;
  for (int i = 0; i < kDownloads; ++i) {
    const std::string uri = "zeln://Bench" + std::to_string(i);
    requests.push_back(DownloadRequest{uri, 0, DownloadReason::UserInitiated});
    uris.emplace_back(uri);
  }
  engine->downloadTracks(requests);

  const Http::Request request;
  int64_t ticks = 0;
  int64_t samples = 0;
  const int64_t before = listener->progressCalls.load();
  for (auto _ : state) {
    for (int tick = 0; tick < 1000 / kTickMs; ++tick, ++ticks) {
      *clockMs += kTickMs;
      const Clock::TimePoint now = clock.monotonic();
      for (const URI& uri : uris) {
        engine->outcomes().reportProgress(uri, static_cast<uint16_t>(ticks % 100), request);
        engine->outcomes().throughput().record(now, kTickMs, 32768);
        ++samples;
      }
    }
  }
  // Let every posted call reach the listener before counting.
  auto drained = std::make_shared<std::promise<void>>();
  auto done = drained->get_future();
  Dispatcher::post(Dispatcher::kApplicationCallbackThread, [drained] { drained->set_value(); });
  done.wait_for(std::chrono::seconds(60));
  const double seconds = static_cast<double>(state.iterations());
  state.counters["posts_per_second"] =
      static_cast<double>(listener->progressCalls.load() - before) / seconds;
  state.counters["samples"] = static_cast<double>(samples);
  state.SetItemsProcessed(samples);

  engine.reset();
  NetworkStatus::shutdown();
  Dispatcher::destroyPool(Dispatcher::kDownloadThread);
  Dispatcher::destroyPool(Dispatcher::kApplicationCallbackThread);
  Dispatcher::destroyPool(Dispatcher::kIOThread);
  Dispatcher::destroyPool(Dispatcher::kMainThread);
  Dispatcher::shutdown();
}
BENCHMARK(BM_DownloadProgressAndSamples)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace plenkor
