// Cost of cutting a catalogue download's body into stored parts: a 300 MB
// body fed to DownloadDataParser in chunks as the HTTP layer gathers them,
// with the stored writes answered at once. Counters: throughput, the bytes
// the parser copies per input byte (into its buffer, into each part, and by
// trimming the buffer: about 2), and the most its buffer held (about one
// fragment plus one chunk). The second pair of sizes (small fragments, large
// chunks) shows whether the cutting stays linear.
#include <benchmark/benchmark.h>

#include "SmokeRun.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "core/Dispatcher.h"
#include "core/TrackURI.h"
#include "downloads/DownloadDataParser.h"
#include "formats/DASHManifest.h"
#include "storage/TrackAudioIdentifier.h"

namespace plenkor {
namespace {

constexpr uint64_t kBodyBytes = 300ull * 1000 * 1000;
constexpr uint64_t kInitBytes = 1000;

std::shared_ptr<DASHManifest> manifestOf(uint64_t fragmentSize) {
  auto stream = std::make_shared<StreamMetadata>();
  stream->bandwidth = 256000;
  stream->quality = 3;
  stream->initialization.rangeEnd = kInitBytes - 1;
  uint32_t index = 0;
  for (uint64_t first = kInitBytes; first < kBodyBytes; first += fragmentSize) {
    FragmentLocator locator;
    locator.rangeStart = first;
    locator.rangeEnd = std::min(first + fragmentSize, kBodyBytes) - 1;
    locator.index = index++;
    locator.quality = 3;
    stream->fragments.push_back(locator);
  }
  return std::make_shared<DASHManifest>(TrackURI("zeln://Bench"),
                                        DASHManifest::Representations{stream}, std::nullopt,
                                        std::nullopt, std::nullopt);
}

void BM_DownloadDataParser(benchmark::State& state) {
  // The parser runs on the download sequence; here that is the calling thread.
  Dispatcher::setCurrentPoolType(Dispatcher::kDownloadThread);
  const auto fragmentSize = static_cast<uint64_t>(state.range(0));
  const auto chunkSize = static_cast<size_t>(state.range(1));
  const std::shared_ptr<DASHManifest> manifest = manifestOf(fragmentSize);
  const std::string body(kBodyBytes, '\x5a');
  const std::filesystem::path marker = std::filesystem::temp_directory_path() / "Bench.High";
  double copiedPerByte = 0;
  double peakBuffer = 0;
  int64_t parts = 0;
  for (auto _ : state) {
    int64_t stored = 0;
    bool finished = false;
    auto parser = std::make_shared<DownloadDataParser>(
        URI("zeln://Bench"), PlayerAudioQuality::High, 0, manifest, StorageIdentifier("Bench"),
        [](const URI&, float, const Http::Request&) {},
        [&finished](const StorageIdentifier&, const Error&) { finished = true; },
        [&stored](const TrackAudioIdentifier& identifier, int32_t, const std::string&,
                  const DownloadStorage::Callback& callback) {
          ++stored;
          callback(identifier.getKey(), Error(Error::kNoError));
        });
    const Http::Request request(URI("http://127.0.0.1/bench.mp4"), marker);
    parser->setRequest(request);
    std::string chunk;
    for (size_t at = 0; at < body.size(); at += chunkSize) {
      chunk.assign(body, at, chunkSize);
      parser->handleRequestData(chunk, request);
    }
    if (!finished) state.SkipWithError("the download did not end");
    copiedPerByte = static_cast<double>(parser->bytesCopied()) / static_cast<double>(kBodyBytes);
    peakBuffer = static_cast<double>(parser->peakBufferSize());
    parts = stored;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kBodyBytes));
  state.counters["copiedPerInputByte"] = copiedPerByte;
  state.counters["peakBufferBytes"] = peakBuffer;
  state.counters["fragmentPlusChunkBytes"] = static_cast<double>(fragmentSize + chunkSize);
  state.counters["storedParts"] = static_cast<double>(parts);
}

BENCHMARK(BM_DownloadDataParser)
    ->Args({262144, 32768})
    ->Args({4096, 1 << 20})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(plenkor::bench::iterations(3));

}  // namespace
}  // namespace plenkor
