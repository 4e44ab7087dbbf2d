// Cost of the store's value operations: database values against segment
// files, and the segment-key test that every operation makes.
#include "core/Dispatcher.h"
#include "storage/LocalStorage.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace plenkor {
namespace {

namespace fs = std::filesystem;

// A store in a fresh temporary folder with the 256 segment folders its owner
// would make, removed again afterwards. The calling thread counts as the IO
// thread, where the operations belong.
class BenchStore {
 public:
  BenchStore() {
    Dispatcher::setCurrentPoolType(Dispatcher::kIOThread);
    std::random_device random;
    mFolder = fs::temp_directory_path() / ("plenkor-bench-" + std::to_string(random()));
    fs::create_directories(mFolder);
    for (int bucket = 0; bucket < 256; ++bucket) {
      char name[3];
      std::snprintf(name, sizeof(name), "%02x", bucket);
      fs::create_directory(mFolder / name);
    }
    storage = std::make_shared<LocalStorage>(mFolder);
    storage->open();
  }
  ~BenchStore() {
    storage.reset();
    std::error_code ignored;
    fs::remove_all(mFolder, ignored);
  }

  std::shared_ptr<LocalStorage> storage;

 private:
  fs::path mFolder;
};

// Writes then reads one value; range(0) is the value size, range(1) chooses
// a segment key (a file) over a database value.
void BM_SetThenRead(benchmark::State& state) {
  BenchStore store;
  const std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  const bool segment = state.range(1) != 0;
  int64_t counter = 0;
  bool failed = false;
  for (auto _ : state) {
    const std::string key = segment ? "T0042.HD48." + std::to_string(counter++ % 1000)
                                    : "T0042.HD48.value" + std::to_string(counter++ % 1000);
    store.storage->set(key, value, [&](const std::string&, const Error& error) {
      failed = failed || error.isError();
    });
    store.storage->readValue(key, [&](const std::string& read, const Error& error) {
      failed = failed || error.isError();
      benchmark::DoNotOptimize(read.data());
    });
  }
  if (failed) state.SkipWithError("a storage operation failed");
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_SetThenRead)
    ->ArgNames({"bytes", "segment"})
    ->Args({4096, 0})
    ->Args({65536, 0})
    ->Args({4096, 1})
    ->Args({65536, 1});

void BM_IsSegmentKey(benchmark::State& state) {
  const std::string keys[] = {"T0042.HD48.12", "T0042.HD48.initSegment", "completed.T0042.HD48",
                              "Customer.Subscription.Storage"};
  std::size_t index = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(LocalStorage::isSegmentKey(keys[index++ & 3]));
  }
}
BENCHMARK(BM_IsSegmentKey);

}  // namespace
}  // namespace plenkor
