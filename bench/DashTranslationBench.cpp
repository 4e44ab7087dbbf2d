// Translation of a large on-demand MPD into the engine's DASHManifest (C
// parse, walk, one locator per segment), next to the C parse of the same
// text alone: the difference is what the translation adds on the thread that
// completed the fetch.
#include "core/TrackURI.h"
#include "formats/DASHParser.h"
#include "formats/TrackManifest.h"

#include <benchmark/benchmark.h>
#include <plenkor/DashMpd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// The mediaPresentationDuration below is tied to kSegments: 4,096 segments of 4 s are 16,384 s, or
// 4 h 33 min 4 s. Change both together.
constexpr int kRepresentations = 30;
constexpr int kSegments = 4096;

// 30 byte-range representations of 4,096 segments each, in the encoded list
// form the service delivers; 4 s segments over 4.5 hours.
std::string onDemandManifest() {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
      "mediaPresentationDuration=\"PT4H33M4S\" "
      "maxSegmentDuration=\"PT4S\">\n<Period id=\"0\">\n<AdaptationSet mimeType=\"audio/mp4\">\n";
  // An item takes 16 + 1 + 16 + 1 = 34 characters plus the terminating zero, so 40 is enough.
  char item[40];
  for (int r = 0; r < kRepresentations; ++r) {
    // The ampersand in the URL is escaped twice: one round of XML decoding leaves &#38; and a
    // second leaves a bare &.
    text += "<Representation id=\"r" + std::to_string(r) + "\" codecs=\"flac\" bandwidth=\"" +
            std::to_string(96000 * (r + 1)) +
            "\" audioSamplingRate=\"48000\"><BaseURL>https://cdn.invalid/track/r" +
            std::to_string(r) +
            ".mp4?sig=a&amp;#38;b</BaseURL><EncodedSegmentList timescale=\"48000\" "
            "duration=\"192000\">";
    unsigned long long first = 0;
    // The bound is inclusive, so each list holds 4,097 ranges, one more than the duration accounts
    // for.
    for (int i = 0; i <= kSegments; ++i) {
      // Sizes run from 1,000 to 9,999 bytes and the ranges are contiguous with inclusive ends. For
      // r = 0 the first two are 0-3e7 and 3e8-7f4, in padded hex.
      const unsigned long long size = 1000 + static_cast<unsigned long long>((i * 37 + r) % 9000);
      std::snprintf(item, sizeof(item), "%016llx-%016llx;", first, first + size - 1);
      text += item;
      first += size;
    }
    text += "</EncodedSegmentList></Representation>\n";
  }
  return text + "</AdaptationSet>\n</Period>\n</MPD>\n";
}

const std::string& manifestText() {
  // Built on the first call and then shared; both benchmarks fetch it before their loops, so
  // building it is not timed.
  static const std::string text = onDemandManifest();
  return text;
}

void BM_Translate(benchmark::State& state) {
  const std::string& text = manifestText();
  const plenkor::TrackURI uri("dashurl://cdn.invalid/track.mpd");
  size_t fragments = 0;
  for (auto _ : state) {
    // Declared inside the loop, so releasing this reference is timed too.
    std::shared_ptr<plenkor::TrackManifest> manifest;
    // The check below relies on the callback having run before this call returns. The error
    // callback drops its argument, so a failure shows only as a null manifest.
    plenkor::DASHParser::parseOnDemandManifest(
        text, uri,
        [&](std::shared_ptr<plenkor::TrackManifest> made) { manifest = std::move(made); },
        [&](const plenkor::Error&) {}, std::nullopt);
    if (!manifest) {
      state.SkipWithError("the generated manifest did not translate");
      break;
    }
    fragments = manifest->getFragments(kRepresentations - 1).size();
    benchmark::DoNotOptimize(manifest);
  }
  state.counters["fragments_per_representation"] = static_cast<double>(fragments);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_CParseOnly(benchmark::State& state) {
  const std::string& text = manifestText();
  for (auto _ : state) {
    plenkor::DashMpd* root = nullptr;
    // The text is about 4.2 MB, well within int32_t.
    if (plenkor::parseDashManifest(&root, text.data(), static_cast<int32_t>(text.size()), 0) !=
        STATUS_SUCCESS) {
      state.SkipWithError("the generated manifest did not parse");
      break;
    }
    benchmark::DoNotOptimize(root);
    // Each pass frees its own tree, inside the timed region.
    plenkor::freeDashManifest(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_Translate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
