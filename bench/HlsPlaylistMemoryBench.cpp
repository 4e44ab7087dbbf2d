// Memory of a large HLS media playlist: a generated playlist of about 50 MB
// (one AES-128 key for every segment, each segment's IV its sequence number,
// relative segment addresses) is parsed as a fetched playlist is, handed
// over, and made into the manifest the track builder plays from. The
// counters give the peak resident memory each step adds, in MB and as a
// multiple of the playlist's own size, and what the manifest keeps.
#include "formats/HLSManifest.h"
#include "formats/M3U8Parser.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include "SmokeRun.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

const size_t kPlaylistBytes = plenkor::bench::smokeOr<size_t>(50u * 1024u * 1024u, 1024u * 1024u);
const char kPlaylistUrl[] = "https://cdn.example.invalid/audio/track-7f3a9c21/high/playlist.m3u8";

std::string largePlaylist() {
  std::string text =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-KEY:METHOD=AES-128,URI=\"keys/track-7f3a9c21.key\"\n";
  text.reserve(kPlaylistBytes + 256);
  char segment[160];
  for (unsigned i = 0; text.size() < kPlaylistBytes; ++i) {
    std::snprintf(segment, sizeof(segment),
                  "#EXTINF:3.%06u,\nsegments/5e0c2b7d41a8f963/audio_256k_%08u.ts\n",
                  990000 + i % 9973, i);
    text += segment;
  }
  return text + "#EXT-X-ENDLIST\n";
}

// A value of /proc/self/status, in MB.
double statusMegabytes(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0)
      return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return 0.0;
}

// Trims the heap and starts a new peak at the present resident size.
bool resetPeakRss() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void BM_HlsLargeMediaPlaylistMemory(benchmark::State& state) {
  const std::string body = largePlaylist();
  const double fileMb = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  for (auto _ : state) {
    if (!resetPeakRss()) {
      state.SkipWithError("the peak resident memory cannot be reset");
      break;
    }
    const double base = statusMegabytes("VmRSS");
    auto parser = std::make_unique<plenkor::M3U8Parser>(kPlaylistUrl);
    parser->parse(body);
    if (parser->hasFailed() || parser->isIncomplete()) {
      state.SkipWithError("the generated playlist did not parse");
      break;
    }
    // As the response handler hands it to the main thread.
    auto playlist = std::make_shared<plenkor::MediaPlaylist>(parser->takePlaylist());
    parser.reset();
    const size_t segments = playlist->entries.size();
    const double parsePeak = statusMegabytes("VmHWM") - base;
    auto manifest = std::make_shared<plenkor::HLSManifest>(
        plenkor::URI("hlsurl://cdn.example.invalid/track-7f3a9c21"), std::move(*playlist),
        std::vector<uint32_t>());
    playlist.reset();
    const double manifestPeak = statusMegabytes("VmHWM") - base;
    malloc_trim(0);
    const double kept = statusMegabytes("VmRSS") - base;
    benchmark::DoNotOptimize(manifest->getFragments(0).size());
    manifest.reset();
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["playlist_MB"] = fileMb;
    state.counters["parse_peak_growth_MB"] = parsePeak;
    state.counters["manifest_peak_growth_MB"] = manifestPeak;
    state.counters["manifest_kept_MB"] = kept;
    state.counters["peak_growth_x_playlist"] = manifestPeak / fileMb;
  }
}

}  // namespace

BENCHMARK(BM_HlsLargeMediaPlaylistMemory)
    ->Iterations(plenkor::bench::iterations(1))
    ->Unit(benchmark::kMillisecond);
