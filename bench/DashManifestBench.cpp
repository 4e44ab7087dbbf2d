// Parse throughput of the manifest parser on large generated manifests, next
// to libxml2's own SAX parse of the same bytes with empty callbacks: the
// floor that any SAX-based reader of that text sits on. The *NextToEmptySax
// benchmarks time both in the same iterations and report their ratio.
#include <benchmark/benchmark.h>

#include <libxml/parser.h>
#include <plenkor/DashMpd.h>
#include "SmokeRun.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kRepresentations = 30;
constexpr int kSegments = 4096;

std::string manifestHead() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:schemaLocation=\"urn:mpeg:dash:schema:mpd:2011 DASH-MPD.xsd\" type=\"static\" "
         "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" minBufferTime=\"PT2S\" "
         "mediaPresentationDuration=\"PT4H33M4S\">\n<Period id=\"0\">\n"
         "<AdaptationSet mimeType=\"audio/mp4\" segmentAlignment=\"true\">\n";
}

const char kTail[] = "</AdaptationSet>\n</Period>\n</MPD>\n";

// The start tag of representation r.
std::string representationStart(int r) {
  return "<Representation id=\"r" + std::to_string(r) + "\" codecs=\"flac\" bandwidth=\"" +
         std::to_string(96000 * (r + 1)) + "\" audioSamplingRate=\"48000\">";
}

// The size of segment i of representation r, in bytes.
unsigned long long segmentSize(int r, int i) {
  return 1000 + static_cast<unsigned long long>((i * 37 + r) % 9000);
}

// 30 representations of 4,096 segments in the encoded list forms the
// service delivers (one text element per list).
std::string encodedManifest() {
  std::string text = manifestHead() + "<EncodedSegmentDurations timescale=\"48000\">";
  char item[40];
  for (int i = 0; i < kSegments; ++i) {
    std::snprintf(item, sizeof(item), "%08x;", 192000 + (i % 7));
    text += item;
  }
  text += "</EncodedSegmentDurations>\n";
  for (int r = 0; r < kRepresentations; ++r) {
    text += representationStart(r) + "<EncodedSegmentList timescale=\"48000\" duration=\"192000\">";
    unsigned long long first = 0;
    for (int i = 0; i <= kSegments; ++i) {
      const unsigned long long size = segmentSize(r, i);
      std::snprintf(item, sizeof(item), "%016llx-%016llx;", first, first + size - 1);
      text += item;
      first += size;
    }
    text += "</EncodedSegmentList></Representation>\n";
  }
  return text + kTail;
}

// The same segments written out as elements: S durations and SegmentURLs.
std::string plainManifest() {
  std::string text = manifestHead() + "<SegmentDurations timescale=\"48000\">";
  for (int i = 0; i < kSegments; ++i) text += "<S d=\"" + std::to_string(192000 + i % 7) + "\"/>";
  text += "</SegmentDurations>\n";
  for (int r = 0; r < kRepresentations; ++r) {
    text +=
        representationStart(r) +
        "<SegmentList timescale=\"48000\" duration=\"192000\"><Initialization range=\"0-999\"/>\n";
    unsigned long long first = 1000;
    for (int i = 0; i < kSegments; ++i) {
      const unsigned long long size = segmentSize(r, i);
      text += "<SegmentURL media=\"s" + std::to_string(i) + ".m4s\" mediaRange=\"" +
              std::to_string(first) + "-" + std::to_string(first + size - 1) + "\"/>\n";
      first += size;
    }
    text += "</SegmentList></Representation>\n";
  }
  return text + kTail;
}

// The size of manifest that the service sends for long tracks: 10
// representations of 5,500 segments in plain segment lists (SegmentURLs with
// byte ranges), and an adaptation-set template with a 5,500-entry timeline:
// about 2.7 MB. With `mediaUrls` every SegmentURL also names its file.
std::string rangeListManifest(bool mediaUrls) {
  constexpr int kListRepresentations = 10;
  constexpr int kListSegments = 5500;
  std::string text =
      manifestHead() +
      "<SegmentTemplate timescale=\"48000\" media=\"$Number$.m4s\">\n<SegmentTimeline>\n";
  char item[96];
  unsigned long long start = 0;
  for (int i = 0; i < kListSegments; ++i) {
    const unsigned duration = 192000 + static_cast<unsigned>(i % 7) * 1024;
    std::snprintf(item, sizeof(item), "<S t=\"%llu\" d=\"%u\"/>\n", start, duration);
    text += item;
    start += duration;
  }
  text += "</SegmentTimeline>\n</SegmentTemplate>\n";
  for (int r = 0; r < kListRepresentations; ++r) {
    text += representationStart(r) +
            "\n<SegmentList timescale=\"48000\" duration=\"192000\">\n<Initialization "
            "range=\"0-999\"/>\n";
    unsigned long long first = 1000;
    for (int i = 0; i < kListSegments; ++i) {
      const unsigned long long size = segmentSize(r, i);
      if (mediaUrls) {
        std::snprintf(item, sizeof(item),
                      "<SegmentURL media=\"r%d/s%d.m4s\" mediaRange=\"%llu-%llu\"/>\n", r, i, first,
                      first + size - 1);
      } else {
        std::snprintf(item, sizeof(item), "<SegmentURL mediaRange=\"%llu-%llu\"/>\n", first,
                      first + size - 1);
      }
      text += item;
      first += size;
    }
    text += "</SegmentList>\n</Representation>\n";
  }
  return text + kTail;
}

const std::string& encodedText() {
  static const std::string text = encodedManifest();
  return text;
}

const std::string& plainText() {
  static const std::string text = plainManifest();
  return text;
}

void parseWithEngine(benchmark::State& state, const std::string& text, uint32_t flags) {
  for (auto _ : state) {
    plenkor::DashMpd* root = nullptr;
    const int32_t status =
        plenkor::parseDashManifest(&root, text.data(), static_cast<int32_t>(text.size()), flags);
    if (status != STATUS_SUCCESS) {
      state.SkipWithError("the generated manifest did not parse");
      break;
    }
    benchmark::DoNotOptimize(root);
    plenkor::freeDashManifest(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["manifest_MB"] = static_cast<double>(text.size()) / 1e6;
}

void onStart(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
             const xmlChar**) {}
void onEnd(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void onCharacters(void*, const xmlChar*, int) {}

xmlSAXHandler emptySaxHandler() {
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof(handler));
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = onStart;
  handler.endElementNs = onEnd;
  handler.characters = onCharacters;
  return handler;
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Each iteration parses the same bytes with libxml2's empty SAX callbacks,
// twice, and with the engine, so that both see the same machine. The empty
// parse that follows the engine's may pay for memory the engine's parse
// handed back (the allocator maps it anew), the one that follows it does
// not: the faster of the two is the anchor, so that the engine's parse
// cannot make its anchor look slower than it is. Reports the medians of
// each (thread CPU time, which counts the page faults of the parse but not
// the time other processes take) and "throughput_ratio": the engine's
// throughput as a share of the empty SAX parse's.
void parseNextToEmptySax(benchmark::State& state, const std::string& text) {
  xmlSAXHandler handler = emptySaxHandler();
  const auto parseWithEmptyCallbacks = [&] {
    return xmlSAXUserParseMemory(&handler, nullptr, text.data(), static_cast<int>(text.size()));
  };
  std::vector<double> engineSeconds;
  std::vector<double> saxSeconds;
  for (auto _ : state) {
    const double saxStart = threadCpuSeconds();
    const int saxResult = parseWithEmptyCallbacks();
    const double secondSaxStart = threadCpuSeconds();
    const int secondSaxResult = parseWithEmptyCallbacks();
    const double engineStart = threadCpuSeconds();
    plenkor::DashMpd* root = nullptr;
    const int32_t status =
        plenkor::parseDashManifest(&root, text.data(), static_cast<int32_t>(text.size()), 0);
    plenkor::freeDashManifest(root);
    const double engineEnd = threadCpuSeconds();
    if (saxResult != 0 || secondSaxResult != 0 || status != STATUS_SUCCESS) {
      state.SkipWithError("the generated manifest did not parse");
      break;
    }
    saxSeconds.push_back(std::min(secondSaxStart - saxStart, engineStart - secondSaxStart));
    engineSeconds.push_back(engineEnd - engineStart);
  }
  const double engine = median(engineSeconds);
  const double sax = median(saxSeconds);
  state.counters["engine_ms"] = engine * 1e3;
  state.counters["empty_sax_ms"] = sax * 1e3;
  state.counters["throughput_ratio"] = engine > 0 ? sax / engine : 0.0;
  state.counters["manifest_MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_RangeLists_ParseNextToEmptySax(benchmark::State& state) {
  static const std::string text = rangeListManifest(false);
  parseNextToEmptySax(state, text);
}

void BM_RangeAndUrlLists_ParseNextToEmptySax(benchmark::State& state) {
  static const std::string text = rangeListManifest(true);
  parseNextToEmptySax(state, text);
}

void BM_EncodedLists_ParseNextToEmptySax(benchmark::State& state) {
  parseNextToEmptySax(state, encodedText());
}
void BM_EncodedLists_ParseAndValidate(benchmark::State& state) {
  parseWithEngine(state, encodedText(), 1);
}
void BM_PlainLists_ParseNextToEmptySax(benchmark::State& state) {
  parseNextToEmptySax(state, plainText());
}
void BM_PlainLists_ParseAndValidate(benchmark::State& state) {
  parseWithEngine(state, plainText(), 1);
}

// Every manifest shape is measured next to its own empty SAX parse; the
// throughput_ratio of each is the figure to hold to.
BENCHMARK(BM_RangeLists_ParseNextToEmptySax)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(plenkor::bench::minTime(2.0));
BENCHMARK(BM_RangeAndUrlLists_ParseNextToEmptySax)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(plenkor::bench::minTime(2.0));
BENCHMARK(BM_EncodedLists_ParseNextToEmptySax)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(plenkor::bench::minTime(2.0));
BENCHMARK(BM_PlainLists_ParseNextToEmptySax)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(plenkor::bench::minTime(2.0));
BENCHMARK(BM_EncodedLists_ParseAndValidate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLists_ParseAndValidate)->Unit(benchmark::kMillisecond);

}  // namespace
