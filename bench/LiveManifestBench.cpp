// Time per fragment lookup of a live manifest over a million rising
// fragment numbers, as an endless stream plays: each call builds the
// fragment's URL from the template, and the cache of twenty locators keeps
// memory flat however far the stream has run (the counter reports the cache
// size and the process's resident memory growth at the end).
#include "formats/LiveManifest.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Resident set size in kB, from /proc/self/statm; 0 when it cannot be read.
long residentKilobytes() {
  long pages = 0;
  long resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * 4;
}

std::shared_ptr<plenkor::LiveManifest> benchLiveManifest() {
  auto attributes = std::make_unique<plenkor::LiveManifest::MpdAttributes>();
  attributes->baseUrl = "https://cdn.example.invalid/live/";
  plenkor::LiveManifest::PeriodInfo period;
  period.id = "p0";
  period.segmentDurationMs = 2000;
  period.startNumber = 1;
  period.mediaTemplate = "seg-$RepresentationID$-$Number$.m4s";
  period.representations = {{"a1", 64000}, {"a2", 128000}};
  auto periods = std::make_shared<plenkor::LiveManifest::Periods>();
  periods->push_back(period);
  return std::make_shared<plenkor::LiveManifest>(
      plenkor::URI("liveurl://cdn.example.invalid/live.mpd"), std::move(attributes),
      std::move(periods));
}

void BM_LiveGetFragmentAtRisingNumbers(benchmark::State& state) {
  const auto manifest = benchLiveManifest();
  constexpr int64_t kCalls = 1000000;
  long before = 0;
  for (auto _ : state) {
    before = residentKilobytes();
    plenkor::FragmentLocator locator;
    for (int64_t i = 0; i < kCalls; ++i) {
      manifest->getFragmentAt(i * 2000 + 1, 0, locator);
      benchmark::DoNotOptimize(locator.uri);
    }
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["cached"] = static_cast<double>(manifest->getCachedLocatorCount());
  state.counters["rss_growth_kB"] = static_cast<double>(residentKilobytes() - before);
  state.counters["time_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kCalls),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LiveGetFragmentAtRisingNumbers)->Unit(benchmark::kMillisecond);

}  // namespace
