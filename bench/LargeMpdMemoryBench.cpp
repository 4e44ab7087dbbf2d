// Memory of the DASH parser on a generated 50 MB (by default) on-demand MPD: a SegmentList
// of one SegmentURL per segment, and a SegmentTemplate whose SegmentTimeline
// lists every segment; and on a short MPD whose templates give one duration
// for half a million segments each. Each run parses the text into the engine's manifest
// and reports the process's peak resident memory above what it held before
// (the kernel's high-water mark, reset first), the memory the finished
// manifest keeps, both in MB and as a multiple of the text's size.
#include "core/TrackURI.h"
#include "formats/DASHParser.h"
#include "formats/TrackManifest.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include "BenchSupport.h"
#include "SmokeRun.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace {

// PLENKOR_BENCH_MPD_MB sets another size.
size_t manifestBytes() {
  const char* mb = std::getenv("PLENKOR_BENCH_MPD_MB");
  return (mb != nullptr && std::atoi(mb) > 0 ? static_cast<size_t>(std::atoi(mb)) : 50u) * 1024u *
         1024u;
}
constexpr double kMb = 1024.0 * 1024.0;

// The timeline form spreads its entries over this many representations, and
// the duration form names this many templates of half a million segments.
constexpr int kTimelineRepresentations = 8;

std::string head(size_t segments) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
         "mediaPresentationDuration=\"PT" +
         std::to_string(segments * 2) +
         "S\" maxSegmentDuration=\"PT2S\">\n<Period id=\"0\">\n<AdaptationSet "
         "mimeType=\"audio/mp4\">\n"
         "<BaseURL>https://cdn.invalid/track/</BaseURL>\n";
}

std::string representationStart(int r) {
  return "<Representation id=\"r" + std::to_string(r) + "\" codecs=\"mp4a.40.2\" bandwidth=\"" +
         std::to_string(64000 * (r + 1)) + "\" audioSamplingRate=\"48000\">\n";
}

const char kTail[] = "</AdaptationSet>\n</Period>\n</MPD>\n";

// One representation whose SegmentList names every segment's URL.
std::string segmentListManifest() {
  std::string body = representationStart(0) +
                     "<SegmentList timescale=\"48000\" duration=\"96000\"><Initialization "
                     "sourceURL=\"init.mp4\"/>\n";
  size_t segments = 0;
  while (body.size() + 200 < manifestBytes()) {
    body += "<SegmentURL media=\"segment-" + std::to_string(segments++) + ".m4s\"/>\n";
  }
  return head(segments) + body + "</SegmentList>\n</Representation>\n" + kTail;
}

// Representations whose own SegmentTemplate has a SegmentTimeline entry per
// segment; alternating lengths keep every entry its own (no r folds them).
std::string timelineManifest() {
  const size_t share = manifestBytes() / kTimelineRepresentations;
  std::string body;
  size_t segments = 0;
  for (int r = 0; r < kTimelineRepresentations; ++r) {
    const size_t end = body.size() + share;
    body += representationStart(r) +
            "<SegmentTemplate timescale=\"48000\" initialization=\"init-$RepresentationID$.mp4\" "
            "media=\"segment-$RepresentationID$-$Time$.m4s\"><SegmentTimeline>\n";
    size_t count = 0;
    while (body.size() + 200 < end) {
      body += count++ % 2 == 0 ? "<S d=\"96000\"/>\n" : "<S d=\"96001\"/>\n";
    }
    segments = count;
    body += "</SegmentTimeline></SegmentTemplate>\n</Representation>\n";
  }
  return head(segments) + body + kTail;
}

// Representations whose SegmentTemplate gives one duration: the text stays
// small however many segments it names, so its fragments' cost shows as
// bytes per fragment rather than against the text. Each names half a
// million segments, which the engine works out from the template when asked
// for: "kept_MB" is what the eight hold in all.
std::string durationTemplateManifest() {
  const size_t kSegments = plenkor::bench::smokeOr<size_t>(500000, 5000);
  std::string body;
  for (int r = 0; r < kTimelineRepresentations; ++r) {
    body += representationStart(r) +
            "<SegmentTemplate timescale=\"48000\" duration=\"96000\" startNumber=\"1\" "
            "initialization=\"init-$RepresentationID$.mp4\" "
            "media=\"segment-$RepresentationID$-$Number%06d$.m4s\"/>\n</Representation>\n";
  }
  return head(kSegments) + body + kTail;
}

long statusKb(const std::string& field) { return plenkor::bench::statusKb("self", field); }

// Gives freed heap back and resets the peak (VmHWM) to the present
// resident size: what an earlier case freed would otherwise be reused
// unseen.
bool resetPeak() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

void measure(benchmark::State& state, const std::string& text) {
  const plenkor::TrackURI uri("dashurl://cdn.invalid/track.mpd");
  double peakMb = 0;
  double keptMb = 0;
  size_t fragments = 0;
  size_t allFragments = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!resetPeak()) {
      state.SkipWithError("the peak resident size cannot be reset");
      break;
    }
    const long before = statusKb("VmRSS");
    state.ResumeTiming();
    std::shared_ptr<plenkor::TrackManifest> manifest;
    plenkor::Error failure(plenkor::Error::kNoError);
    plenkor::DASHParser::parseOnDemandManifest(
        text, uri,
        [&](std::shared_ptr<plenkor::TrackManifest> made) { manifest = std::move(made); },
        [&](const plenkor::Error& error) { failure = error; }, std::nullopt,
        "https://cdn.invalid/track.mpd");
    state.PauseTiming();
    if (!manifest) {
      const std::string reason =
          "the generated manifest did not translate: " + failure.getCodeName();
      state.SkipWithError(reason.c_str());
      break;
    }
    fragments = manifest->getFragments(0).size();
    allFragments = 0;
    for (size_t q = 0; q < manifest->getVariants().size(); ++q) {
      allFragments += manifest->getFragments(static_cast<int32_t>(q)).size();
    }
    peakMb = static_cast<double>(statusKb("VmHWM") - before) / 1024.0;
    keptMb = static_cast<double>(statusKb("VmRSS") - before) / 1024.0;
    manifest.reset();
    state.ResumeTiming();
  }
  const double fileMb = static_cast<double>(text.size()) / kMb;
  state.counters["file_MB"] = fileMb;
  state.counters["fragments"] = static_cast<double>(fragments);
  state.counters["peak_MB"] = peakMb;
  state.counters["peak_x_file"] = peakMb / fileMb;
  state.counters["kept_MB"] = keptMb;
  state.counters["kept_x_file"] = keptMb / fileMb;
  state.counters["kept_B_per_fragment"] =
      allFragments == 0 ? 0.0 : keptMb * kMb / static_cast<double>(allFragments);
}

void BM_SegmentListMpdMemory(benchmark::State& state) {
  static const std::string text = segmentListManifest();
  measure(state, text);
}

void BM_SegmentTimelineMpdMemory(benchmark::State& state) {
  static const std::string text = timelineManifest();
  measure(state, text);
}

}  // namespace

void BM_DurationTemplateMpdMemory(benchmark::State& state) {
  static const std::string text = durationTemplateManifest();
  measure(state, text);
}

BENCHMARK(BM_SegmentListMpdMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(plenkor::bench::iterations(1));
BENCHMARK(BM_SegmentTimelineMpdMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(plenkor::bench::iterations(1));
BENCHMARK(BM_DurationTemplateMpdMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(plenkor::bench::iterations(1));
