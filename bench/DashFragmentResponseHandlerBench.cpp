// The range loader's response handler when a server ignores ranges: a
// 150 MB single file streamed whole in 32 KiB chunks and cut into its
// fragments. The buffer should stay near the largest fragment plus a chunk,
// never near the file; counters give the peak and the bytes copied per chunk.
#include "formats/DashFragmentResponseHandler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using plenkor::DashFragmentResponseHandler;
using plenkor::FragmentLocator;

constexpr uint64_t kFileBytes = 150ull * 1024 * 1024;
constexpr size_t kChunkBytes = 32 * 1024;
constexpr uint64_t kInitBytes = 1200;

FragmentLocator locatorOf(uint64_t start, uint64_t end, uint32_t index) {
  FragmentLocator locator(plenkor::URI("https://127.0.0.1/stream.mp4"),
                          plenkor::URI("dashurl://bench"));
  locator.rangeStart = start;
  locator.rangeEnd = end;
  locator.index = index;
  return locator;
}

// Fragments of 100 KiB to 400 KiB back to back after the init segment.
std::vector<FragmentLocator> fragmentsOfFile(uint64_t& largest) {
  std::vector<FragmentLocator> fragments;
  uint64_t at = kInitBytes;
  largest = 0;
  for (uint32_t i = 0; at < kFileBytes; ++i) {
    const uint64_t length = std::min<uint64_t>((100 + (i * 37) % 300) * 1024, kFileBytes - at);
    fragments.push_back(locatorOf(at, at + length - 1, i));
    largest = std::max(largest, length);
    at += length;
  }
  return fragments;
}

void BM_WholeFileCutting(benchmark::State& state) {
  uint64_t largest = 0;
  // One list for every request, as the loader shares it.
  const auto fragments = std::make_shared<const plenkor::FragmentList>(fragmentsOfFile(largest));
  const std::string chunk(kChunkBytes, '\x5a');
  const auto* begin = reinterpret_cast<const uint8_t*>(chunk.data());
  const plenkor::Http::Request request(plenkor::URI("https://127.0.0.1/stream.mp4"));
  size_t peak = 0;
  uint64_t delivered = 0;
  uint64_t chunks = 0;
  for (auto _ : state) {
    uint64_t cut = 0;
    auto count = [&cut](const std::string& bytes) { cut += bytes.size(); };
    DashFragmentResponseHandler handler(
        locatorOf(0, kInitBytes - 1, 0),
        [&](const std::string& bytes, const FragmentLocator&, uint16_t,
            const plenkor::TrackComponentFetchResults&) { count(bytes); },
        [](const plenkor::Http::Request&, const plenkor::Error&, uint16_t) {}, fragments,
        [&](const FragmentLocator&, const std::string& bytes,
            const plenkor::TrackComponentFetchResults&) { count(bytes); });
    handler.onHeaders(request, plenkor::Http::HeaderMap{{"Content-Type", "audio/mp4"}});
    handler.onBodyStart(request);
    uint64_t sent = 0;
    for (; sent < kFileBytes; sent += kChunkBytes) {
      const size_t size = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, kFileBytes - sent));
      handler.onData(request, plenkor::Http::ByteRange{begin, begin + size});
      ++chunks;
    }
    peak = std::max(peak, handler.peakBufferCapacity());
    delivered += cut;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_buffer_bytes"] = static_cast<double>(peak);
  state.counters["largest_fragment_plus_chunk"] = static_cast<double>(largest + kChunkBytes);
  // Each received byte is appended once; each cut byte is copied out once.
  state.counters["bytes_copied_per_chunk"] =
      static_cast<double>(state.iterations() * kFileBytes + delivered) /
      static_cast<double>(chunks);
}
BENCHMARK(BM_WholeFileCutting)->Unit(benchmark::kMillisecond);

}  // namespace
