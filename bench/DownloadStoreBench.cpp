// Cost of the download store's paged queries over a large location: 100k
// completed tracks and 1M fragment keys in one store. Memory is reported as
// the peak resident size: the queries read one page of keys at a time, so it
// should follow the page size, not the number of keys.
#include "core/Dispatcher.h"
#include "core/TrackURI.h"
#include "storage/DownloadStoreManager.h"

#include <plenkor/PlayerAudioQuality.h>

#include <benchmark/benchmark.h>

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <sys/resource.h>
#include "SmokeRun.h"

#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace plenkor {
namespace {

namespace fs = std::filesystem;

const int kTracks = plenkor::bench::smokeOr(100000, 1000);
constexpr int kFragmentsPerTrack = 10;
constexpr int32_t kPageSize = 49620;

std::string trackId(int i) { return "T" + std::to_string(1000000 + i); }

// One location filled once for every benchmark of the program, written
// straight through RocksDB (fragment keys with the empty value the store
// keeps for them; their files play no part in the queries).
class LargeLocation {
 public:
  LargeLocation() {
    Dispatcher::setCurrentPoolType(Dispatcher::kIOThread);
    std::random_device random;
    mFolder = fs::temp_directory_path() / ("plenkor-bench-downloads-" + std::to_string(random()));
    fs::create_directories(mFolder);
    fill();
    manager = std::make_shared<DownloadStoreManager>(mFolder, fs::path(), std::vector<fs::path>{},
                                                     kPageSize);
  }
  ~LargeLocation() {
    manager.reset();
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }

  std::shared_ptr<DownloadStoreManager> manager;

 private:
  void fill() {
    rocksdb::Options options;
    options.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(options, mFolder.string(), &raw).ok()) return;
    std::unique_ptr<rocksdb::DB> db(raw);
    rocksdb::WriteBatch batch;
    for (int i = 0; i < kTracks; ++i) {
      const std::string id = trackId(i);
      batch.Put("completed." + id + (i % 2 ? ".HD44" : ".UHD96"), "");
      batch.Put(id + ".mpd", "manifest");
      for (int n = 0; n < kFragmentsPerTrack; ++n) {
        batch.Put(id + (i % 2 ? ".HD44." : ".UHD96.") + std::to_string(n), "");
      }
      if (batch.Count() > 100000) {
        db->Write(rocksdb::WriteOptions(), &batch);
        batch.Clear();
      }
    }
    db->Write(rocksdb::WriteOptions(), &batch);
    db->Flush(rocksdb::FlushOptions());
  }

  fs::path mFolder;
};

LargeLocation& location() {
  static LargeLocation instance;
  return instance;
}

void reportPeakMemory(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_GetTracksFirstPage(benchmark::State& state) {
  auto& manager = *location().manager;
  size_t entries = 0;
  for (auto _ : state) {
    const auto page = manager.getTracks(0);
    entries = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["entries"] = static_cast<double>(entries);
  reportPeakMemory(state);
}
BENCHMARK(BM_GetTracksFirstPage)->Unit(benchmark::kMillisecond);

void BM_TrackCountByQuality(benchmark::State& state) {
  auto& manager = *location().manager;
  const int32_t hd44 = static_cast<int32_t>(PlayerAudioQuality::HD44);
  state.counters["hd44_tracks"] = manager.getTrackCountByQuality(hd44);
  for (auto _ : state) benchmark::DoNotOptimize(manager.getTrackCountByQuality(hd44));
  reportPeakMemory(state);
}
BENCHMARK(BM_TrackCountByQuality)->Unit(benchmark::kMillisecond);

void BM_TrackQuality(benchmark::State& state) {
  auto& manager = *location().manager;
  const TrackURI stored("zeln://" + trackId(kTracks / 2));
  const TrackURI absent("zeln://absent");
  const TrackURI& uri = state.range(0) ? stored : absent;
  for (auto _ : state) benchmark::DoNotOptimize(manager.getTrackQuality(uri));
  reportPeakMemory(state);
}
BENCHMARK(BM_TrackQuality)->ArgName("stored")->Arg(1)->Arg(0);

}  // namespace
}  // namespace plenkor
