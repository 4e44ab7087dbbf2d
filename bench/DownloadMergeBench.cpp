// Merge of a former download location into the primary one: 200 tracks of
// 150 fragments each. Reported per merge: how long merge() keeps its caller
// (it lists the location's completed tracks, then returns), the time until
// its completion, and how long a task posted to the IO pool meanwhile waits
// before it runs, which is what a download running beside the merge sees
// (probed every 2 ms).
#include "core/Broker.h"
#include "core/Dispatcher.h"
#include "core/Error.h"
#include "core/ThreadFactoryImpl.h"
#include "storage/DownloadStoreManager.h"
#include "storage/LocalStorage.h"

#include <benchmark/benchmark.h>

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include "SmokeRun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace plenkor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kMergeBenchTracks = 200;
constexpr int kMergeBenchFragments = 150;
constexpr int32_t kMergeBenchPageSize = 49620;
constexpr auto kMergeBenchWait = std::chrono::minutes(10);
constexpr auto kProbeInterval = std::chrono::milliseconds(2);

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The pools and the Broker the stores need, for the whole program.
class MergeBenchRuntime {
 public:
  MergeBenchRuntime() {
    Dispatcher::initialize();
    // The stores work on the IO pool, the merge on the download pool.
    for (auto pool : {Dispatcher::kIOThread, Dispatcher::kDownloadThread}) {
      Dispatcher::createPool(pool, std::make_shared<ThreadFactoryImpl>(),
                             [](const std::string&) {});
    }
    Broker::initialize();
  }
  ~MergeBenchRuntime() {
    Dispatcher::destroyPool(Dispatcher::kDownloadThread);
    Dispatcher::destroyPool(Dispatcher::kIOThread);
    Broker::shutdown();
    Dispatcher::shutdown();
  }
};

// A former primary location as finished downloads leave it: per track a
// manifest, an init segment, the fragments as files and a completed entry.
void writeFormerLocation(const fs::path& folder, size_t fragmentBytes) {
  for (int bucket = 0; bucket < 256; ++bucket) {
    char name[3];
    std::snprintf(name, sizeof(name), "%02x", bucket);
    fs::create_directories(folder / name);
  }
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, folder.string(), &raw).ok()) return;
  std::unique_ptr<rocksdb::DB> db(raw);
  // Only its key-to-file rule is used.
  const auto layout = std::make_shared<LocalStorage>(folder);
  std::mt19937 random(52);
  std::string bytes(fragmentBytes, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  rocksdb::WriteBatch batch;
  for (int track = 0; track < kMergeBenchTracks; ++track) {
    const std::string id = "T" + std::to_string(100000 + track);
    batch.Put("completed." + id + ".High", "");
    batch.Put("substitute." + id, "S" + id);
    batch.Put(id + ".mpd", std::string(4000, 'm'));
    batch.Put(id + ".High.initSegment", std::string(800, 'i'));
    for (int n = 0; n < kMergeBenchFragments; ++n) {
      const std::string key = id + ".High." + std::to_string(n);
      batch.Put(key, "");
      std::ofstream(layout->segmentFilePath(key), std::ios::binary)
          .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    db->Write(rocksdb::WriteOptions(), &batch);
    batch.Clear();
  }
  db->Flush(rocksdb::FlushOptions());
}

// Posts a task to the IO pool every interval and keeps how long each waited.
class IoLatencyProbe {
 public:
  IoLatencyProbe() : mThread([this] { run(); }) {}
  ~IoLatencyProbe() { stop(); }

  void stop() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
  }
  // Sorted waits in ms.
  std::vector<double> waits() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<double> sorted = mWaits;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  void run() {
    while (!mStop) {
      auto ran = std::make_shared<std::promise<void>>();
      auto done = ran->get_future();
      const Clock::time_point posted = Clock::now();
      Dispatcher::post(Dispatcher::kIOThread, [this, ran, posted] {
        {
          std::lock_guard<std::mutex> lock(mMutex);
          mWaits.push_back(msBetween(posted, Clock::now()));
        }
        ran->set_value();
      });
      done.wait_for(kMergeBenchWait);
      std::this_thread::sleep_for(kProbeInterval);
    }
  }

  std::atomic<bool> mStop{false};
  std::mutex mMutex;
  std::vector<double> mWaits;
  std::thread mThread;
};

double percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(share * sorted.size()));
  return sorted[at];
}

void BM_MergeFormerLocation(benchmark::State& state) {
  static MergeBenchRuntime runtime;
  const auto fragmentBytes = static_cast<size_t>(state.range(0));
  std::random_device random;
  for (auto _ : state) {
    const fs::path base =
        fs::temp_directory_path() / ("plenkor-bench-merge-" + std::to_string(random()));
    writeFormerLocation(base / "former", fragmentBytes);
    auto manager = std::make_shared<DownloadStoreManager>(
        base / "primary", fs::path(), std::vector<fs::path>{base / "former"}, kMergeBenchPageSize);

    auto finished = std::make_shared<std::promise<Error>>();
    auto result = finished->get_future();
    std::atomic<int> progressCalls{0};
    IoLatencyProbe probe;
    const Clock::time_point start = Clock::now();
    manager->merge(
        base / "former", [&progressCalls](const fs::path&, float) { ++progressCalls; },
        [finished](const fs::path&, const Error& error) { finished->set_value(error); });
    const Clock::time_point returned = Clock::now();
    const bool done = result.wait_for(kMergeBenchWait) == std::future_status::ready;
    const Clock::time_point end = Clock::now();
    probe.stop();

    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (!done || result.get().isError()) state.SkipWithError("the merge did not complete");
    const std::vector<double> waits = probe.waits();
    state.counters["merge_call_ms"] = msBetween(start, returned);
    state.counters["total_ms"] = msBetween(start, end);
    state.counters["io_wait_p50_ms"] = percentile(waits, 0.5);
    state.counters["io_wait_p99_ms"] = percentile(waits, 0.99);
    state.counters["io_wait_max_ms"] = waits.empty() ? 0 : waits.back();
    state.counters["io_probes"] = static_cast<double>(waits.size());
    state.counters["progress_calls"] = progressCalls.load();
    state.counters["MB_moved"] =
        static_cast<double>(fragmentBytes) * kMergeBenchTracks * kMergeBenchFragments / 1048576.0;

    manager.reset();
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
}
// Fragment sizes: 8 KiB, and 32 KiB (about one second of 256 kb/s audio).
BENCHMARK(BM_MergeFormerLocation)
    ->ArgName("fragment_bytes")
    ->Arg(8192)
    ->Arg(32768)
    ->Iterations(plenkor::bench::iterations(1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plenkor
