#include "formats/DashLiveTranslation.h"

#include "core/AbsoluteUri.h"
#include "core/IsoTime.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "core/UriResolution.h"
#include "formats/AudioLanguage.h"
#include "formats/DASHParser.h"
#include "formats/DashAdaptationSetChoice.h"
#include "formats/DashMpdRecords.h"
#include "formats/DashTemplateSegments.h"
#include "formats/DashTranslationSupport.h"
#include "formats/UrlTemplate.h"
#include "network/LogRedaction.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

namespace plenkor::dashparse {

namespace {

// How the live road makes a template's result a URL: the service's
// manifests (an absolute MPD BaseURL and none inside it) put the result
// straight after that BaseURL; other manifests resolve it against the
// manifest's own address with the BaseURL of every level applied. Without
// the manifest's address there is nothing to resolve against, and the
// result follows the MPD's BaseURL as written.
class LiveUrls {
 public:
  LiveUrls(const MpdInfo& info, const std::string& baseUrl, std::string manifestUrl)
      : mInfo(info), mBaseUrl(baseUrl), mManifestUrl(std::move(manifestUrl)) {
    mResolves = !mManifestUrl.empty() && (!isAbsoluteUri(URI(mBaseUrl)) || hasInnerBaseUrls());
  }

  // The base a representation's results are resolved against; empty when
  // they are joined to the MPD's BaseURL.
  std::string baseOf(const MpdPeriod& period, const MpdAdaptationSet& set,
                     const MpdRepresentation& representation) const {
    if (!mResolves) return std::string();
    return nestedBaseUrl(mManifestUrl,
                         {mInfo.baseUrl, period.baseUrl, set.baseUrl, representation.baseUrl});
  }

  std::string join(const std::string& base, const std::string& result) const {
    return mResolves ? resolveUriReference(base, result) : mBaseUrl + result;
  }

 private:
  bool hasInnerBaseUrls() const {
    const uint32_t periodCount = mpd::validCount(mInfo.periods, mInfo.periodCount);
    for (uint32_t p = 0; p < periodCount; ++p) {
      const MpdPeriod* period = mInfo.periods[p];
      if (period == nullptr) continue;
      if (!trimmedUrl(period->baseUrl).empty()) return true;
      const uint32_t setCount = mpd::validCount(period->adaptationSets, period->adaptationSetCount);
      for (uint32_t a = 0; a < setCount; ++a) {
        const MpdAdaptationSet* set = period->adaptationSets[a];
        if (set == nullptr) continue;
        if (!trimmedUrl(set->baseUrl).empty()) return true;
        const uint32_t count = mpd::validCount(set->representations, set->representationCount);
        for (uint32_t r = 0; r < count; ++r) {
          if (set->representations[r] != nullptr &&
              !trimmedUrl(set->representations[r]->baseUrl).empty()) {
            return true;
          }
        }
      }
    }
    return false;
  }

  const MpdInfo& mInfo;
  const std::string mBaseUrl;
  const std::string mManifestUrl;
  bool mResolves = false;
};

// Why a segment template cannot give the fragments' URLs; empty when it can.
// With a timeline, $Time$ is filled (with the first segment's time) before
// the identifiers are read; without one it is refused with the others the
// live road cannot fill. The result must name a place by itself.
std::string liveTemplateProblem(const LiveUrls& urls, const std::string& base,
                                const std::string& urlTemplate, bool timeline) {
  std::string text = urlTemplate;
  if (timeline) {
    try {
      text = fillTemplateTime(urlTemplate, 0);
    } catch (const std::exception& e) {
      return "The segment template " + Masked::url(urlTemplate).str() +
             " cannot be used: " + e.what();
    }
  }
  const UrlTemplate parsed = parseUrlTemplate(text);
  if (!parsed.problem.empty())
    return "The segment template " + Masked::url(urlTemplate).str() +
           " cannot be used: " + parsed.problem;
  const std::string joined = urls.join(base, urlTemplate);
  if (!isAbsoluteUri(URI(joined))) {
    return "The segment template " + Masked::url(urlTemplate).str() +
           " gives a URL that is not absolute: " + Http::loggableUrl(joined);
  }
  return std::string();
}

bool namesTemplateIdentifier(const std::string& urlTemplate, bool time) {
  if (time) return fillTemplateTime(urlTemplate, 0) != urlTemplate;
  for (const UrlTemplatePart& part : parseUrlTemplate(urlTemplate).parts) {
    if (part.kind == UrlTemplatePart::Kind::kNumber) return true;
  }
  return false;
}

// A live template's timing, the same for every representation of a period:
// fragments are numbered, timed and switched across representations alike.
struct LiveTiming {
  uint64_t timescale = 0;
  uint64_t duration = 0;
  uint64_t startNumber = 0;
  uint64_t presentationTimeOffset = 0;
  std::vector<LiveManifest::PeriodInfo::TimelineRun> timeline;

  bool operator==(const LiveTiming& other) const {
    if (timescale != other.timescale || duration != other.duration ||
        startNumber != other.startNumber ||
        presentationTimeOffset != other.presentationTimeOffset ||
        timeline.size() != other.timeline.size()) {
      return false;
    }
    for (size_t i = 0; i < timeline.size(); ++i) {
      const auto& a = timeline[i];
      const auto& b = other.timeline[i];
      if (a.time != b.time || a.duration != b.duration || a.count != b.count) return false;
    }
    return true;
  }
};

// The timeline's entries as runs; an entry repeated without end (r < 0)
// runs up to the next entry's start, or, as the last, goes on with the
// segments to come.
std::vector<LiveManifest::PeriodInfo::TimelineRun> liveTimelineRuns(
    const std::vector<DashTimelineEntry>& entries, std::string& refusal) {
  std::vector<LiveManifest::PeriodInfo::TimelineRun> runs;
  uint64_t next = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The layout refuses entries without a duration.
    const DashTimelineEntry& entry = entries[i];
    const uint64_t time = entry.t.value_or(next);
    if (i > 0 && time < next) {
      refusal = "A SegmentTimeline entry starts before the one before it ends";
      return {};
    }
    uint64_t count = 0;
    if (entry.r >= 0) {
      count = static_cast<uint64_t>(entry.r) + 1;
    } else if (i + 1 < entries.size() && entries[i + 1].t) {
      const uint64_t until = *entries[i + 1].t;
      count = until > time ? (until - time + entry.d - 1) / entry.d : 0;
    } else {
      count = 1;
    }
    const unsigned __int128 end =
        static_cast<unsigned __int128>(time) + static_cast<unsigned __int128>(count) * entry.d;
    if (end > std::numeric_limits<uint64_t>::max()) {
      refusal = "A SegmentTimeline runs past the largest time";
      return {};
    }
    if (count > 0) runs.push_back({time, entry.d, count});
    next = static_cast<uint64_t>(end);
  }
  if (runs.empty()) refusal = "A SegmentTimeline has no segment";
  return runs;
}

// A period whose templates a representation writes itself, or which has a
// SegmentTimeline: read from the layout of every level, the inner winning.
std::string translateLayeredPeriod(const MpdPeriod& period, const MpdAdaptationSet& set,
                                   const DashAdaptationSetLayout& setLayout,
                                   const DashPeriodLayout& layout, const LiveUrls& urls,
                                   LiveManifest::PeriodInfo& each) {
  const std::optional<DashSegmentTemplateLayout> outer =
      innerLayout(setLayout.segmentTemplate, layout.segmentTemplate);
  const uint32_t count = mpd::validCount(set.representations, set.representationCount);
  std::optional<LiveTiming> shared;
  for (uint32_t r = 0; r < count; ++r) {
    const MpdRepresentation* representation = set.representations[r];
    if (representation == nullptr) continue;
    const std::optional<DashSegmentTemplateLayout> own =
        r < setLayout.representations.size() ? setLayout.representations[r].segmentTemplate
                                             : std::nullopt;
    const std::optional<DashSegmentTemplateLayout> effective = innerLayout(own, outer);
    if (!effective) return "An adaptation set has no segment template";
    LiveTiming timing;
    timing.timescale = effective->timescale.value_or(1);
    timing.duration = effective->duration.value_or(0);
    timing.startNumber = effective->startNumber.value_or(1);
    timing.presentationTimeOffset = effective->presentationTimeOffset.value_or(0);
    // A template with a duration keeps it, as the service's templates do.
    if (effective->timeline && !effective->duration) {
      std::string refusal;
      timing.timeline = liveTimelineRuns(*effective->timeline, refusal);
      if (!refusal.empty()) return refusal;
    }
    if (timing.timescale == 0 || (timing.timeline.empty() && timing.duration == 0)) {
      return "A segment template has no timescale or no duration";
    }
    if (timing.startNumber > std::numeric_limits<uint32_t>::max())
      return "A segment template's start number is too large";
    if (shared && !(*shared == timing))
      return "The representations of a period have different segment timings";
    shared = timing;

    LiveManifest::PeriodInfo::Representation entry{
        representation->id, representation->bandwidth, {}, {}, {}};
    entry.baseUrl = urls.baseOf(period, set, *representation);
    entry.initializationTemplate =
        DASHParser::unescapeUrl(effective->initialization.value_or(std::string()));
    entry.mediaTemplate = DASHParser::unescapeUrl(effective->media.value_or(std::string()));
    const bool timeline = !timing.timeline.empty();
    for (const std::string* urlTemplate : {&entry.initializationTemplate, &entry.mediaTemplate}) {
      const std::string problem = liveTemplateProblem(urls, entry.baseUrl, *urlTemplate, timeline);
      if (!problem.empty()) return problem;
    }
    if (!namesTemplateIdentifier(entry.mediaTemplate, false) &&
        !(timeline && namesTemplateIdentifier(entry.mediaTemplate, true))) {
      return "The segment template " + Masked::url(entry.mediaTemplate).str() +
             (timeline ? " has neither $Number$ nor $Time$" : " has no $Number$");
    }
    each.representations.push_back(std::move(entry));
  }
  if (!shared) return "An adaptation set has no representation";
  const LiveTiming& timing = *shared;
  each.timescale = timing.timescale;
  each.startNumber = static_cast<uint32_t>(timing.startNumber);
  each.presentationTimeOffset = static_cast<int64_t>(
      static_cast<unsigned __int128>(timing.presentationTimeOffset) * 1000 / timing.timescale);
  each.initializationTemplate = each.representations.front().initializationTemplate;
  each.mediaTemplate = each.representations.front().mediaTemplate;
  uint64_t paced = timing.duration;
  if (!timing.timeline.empty()) {
    // Paced by the longest segment; times come from the timeline itself.
    paced = 0;
    for (const auto& run : timing.timeline) paced = std::max(paced, run.duration);
    each.timeline = timing.timeline;
    each.presentationTime = timing.presentationTimeOffset;
  }
  each.segmentDuration = paced;
  each.segmentDurationMs = static_cast<int64_t>(
      (static_cast<unsigned __int128>(paced) * 1000 + timing.timescale / 2) / timing.timescale);
  if (each.segmentDurationMs <= 0) return "A segment template's duration is below a millisecond";
  return std::string();
}

// Whether a period needs more than the record of its first adaptation set's
// template: a template inside a representation, one at period level only,
// or a timeline (in a template without a duration) at any level.
bool needsLiveLayout(const MpdAdaptationSet& set, size_t setIndex, const DashPeriodLayout* layout) {
  if (layout == nullptr || setIndex >= layout->adaptationSets.size()) return false;
  const DashAdaptationSetLayout& setLayout = layout->adaptationSets[setIndex];
  const std::optional<DashSegmentTemplateLayout> outer =
      innerLayout(setLayout.segmentTemplate, layout->segmentTemplate);
  if (outer && outer->timeline && !outer->duration) return true;
  if (set.segmentTemplate == nullptr && outer) return true;
  for (const DashRepresentationLayout& representation : setLayout.representations) {
    if (representation.segmentTemplate) return true;
  }
  return false;
}

}  // namespace

LiveOutcome translateLive(const MpdInfo& info, const TrackURI& uri, const std::string& manifestUrl,
                          const std::vector<DashPeriodLayout>& layouts,
                          const std::string& layoutProblem,
                          std::optional<std::vector<LiveTimeSource>> timeSources) {
  auto attributes = std::make_unique<LiveManifest::MpdAttributes>();
  attributes->baseUrl = DASHParser::unescapeUrl(info.baseUrl);
  attributes->timeServerUri = URI(DASHParser::unescapeUrl(info.utcTiming));
  // Without the element's scheme the value is read as a time URL.
  attributes->timeSources =
      timeSources ? std::move(*timeSources) : liveTimeSourcesOf("", info.utcTiming);
  attributes->suggestedPresentationDelayMs = static_cast<int64_t>(info.suggestedPresentationDelay);
  attributes->timeShiftBufferDepthMs = static_cast<int64_t>(info.timeShiftBufferDepth);
  attributes->minimumUpdatePeriodMs = static_cast<int64_t>(info.minimumUpdatePeriod);
  attributes->mediaPresentationDurationMs = static_cast<int64_t>(info.mediaPresentationDuration);
  const std::string availability = info.availabilityStartTime;
  if (!availability.empty()) {
    attributes->availabilityStartTimeMs = parseIsoTime(availability);
    if (*attributes->availabilityStartTimeMs < 0) {
      ENGINE_LOG(error) << "Parse availability start time failed. Time string: " << availability;
    }
  }
  const LiveUrls urls(info, attributes->baseUrl, manifestUrl);

  auto periods = std::make_shared<LiveManifest::Periods>();
  const uint32_t periodCount = mpd::validCount(info.periods, info.periodCount);
  if (periodCount == 0) return refuseLive("The live manifest has no period");
  for (uint32_t p = 0; p < periodCount; ++p) {
    const MpdPeriod* period = info.periods[p];
    if (period == nullptr) return refuseLive("A period is missing");
    const uint32_t setCount = mpd::validCount(period->adaptationSets, period->adaptationSetCount);
    // The layout's periods are the record's, in the same order.
    const DashPeriodLayout* layout = layouts.size() == periodCount ? &layouts[p] : nullptr;
    for (uint32_t a = 0; a < setCount; ++a) {
      if (period->adaptationSets[a] == nullptr) return refuseLive("A period has no adaptation set");
    }
    if (setCount == 0) return refuseLive("A period has no adaptation set");
    // One set for the whole stream.
    const std::vector<DashAdaptationSetTraits> traits = adaptationSetTraits(*period, layout);
    const std::vector<size_t> chosen = chooseAdaptationSets(traits, preferredAudioLanguage());
    if (chosen.empty()) return refuseLive(noPlayableSetReason(traits));
    const size_t setIndex = chosen.front();
    const MpdAdaptationSet& set = *period->adaptationSets[setIndex];
    LiveManifest::PeriodInfo each;
    each.id = period->id;
    each.startMs = static_cast<int64_t>(period->start);
    if (set.inbandEventStream != nullptr)
      each.eventSchemeIdUri = set.inbandEventStream->schemeIdUri;
    if (needsLiveLayout(set, setIndex, layout)) {
      const std::string refusal = translateLayeredPeriod(
          *period, set, layout->adaptationSets[setIndex], *layout, urls, each);
      if (!refusal.empty()) return refuseLive(refusal);
      periods->push_back(std::move(each));
      continue;
    }
    const MpdSegmentTemplate* segmentTemplate = set.segmentTemplate;
    // What the layout could not read is the reason where the record alone
    // cannot describe the fragments.
    if (!layoutProblem.empty() &&
        (segmentTemplate == nullptr ||
         (segmentTemplate->segmentTimeline != nullptr && segmentTemplate->duration == 0))) {
      return refuseLive(layoutProblem);
    }
    if (segmentTemplate == nullptr) return refuseLive("An adaptation set has no segment template");
    // Both divide every fragment's time.
    if (segmentTemplate->timescale == 0 || segmentTemplate->duration == 0) {
      return refuseLive("A segment template has no timescale or no duration");
    }
    const uint64_t timescale = segmentTemplate->timescale;
    // Exact in the template's units; the ms value (nearest) paces only.
    each.segmentDuration = segmentTemplate->duration;
    each.timescale = timescale;
    each.segmentDurationMs = static_cast<int64_t>(
        (static_cast<uint64_t>(segmentTemplate->duration) * 1000 + timescale / 2) / timescale);
    if (each.segmentDurationMs <= 0)
      return refuseLive("A segment template's duration is below a millisecond");
    each.presentationTimeOffset = static_cast<int64_t>(
        static_cast<uint64_t>(segmentTemplate->presentationTimeOffset) * 1000 / timescale);
    each.startNumber = segmentTemplate->startNumber;
    each.initializationTemplate = DASHParser::unescapeUrl(segmentTemplate->initialization);
    each.mediaTemplate = DASHParser::unescapeUrl(segmentTemplate->media);
    const uint32_t representationCount =
        mpd::validCount(set.representations, set.representationCount);
    const MpdRepresentation* first = nullptr;
    for (uint32_t r = 0; r < representationCount && first == nullptr; ++r)
      first = set.representations[r];
    // Every representation shares the templates; with its own base URL each
    // must give URLs (the first is checked as the service's form checks it).
    for (const std::string* urlTemplate : {&each.initializationTemplate, &each.mediaTemplate}) {
      const std::string base = first != nullptr ? urls.baseOf(*period, set, *first) : std::string();
      const std::string problem = liveTemplateProblem(urls, base, *urlTemplate, false);
      if (!problem.empty()) return refuseLive(problem);
    }
    // Without the number every fragment would have one URL: the same
    // segment would play over and over.
    if (!namesTemplateIdentifier(each.mediaTemplate, false)) {
      return refuseLive("The segment template " + Masked::url(each.mediaTemplate).str() +
                        " has no $Number$");
    }
    for (uint32_t r = 0; r < representationCount; ++r) {
      const MpdRepresentation* representation = set.representations[r];
      if (representation == nullptr) continue;
      each.representations.push_back({representation->id,
                                      representation->bandwidth,
                                      urls.baseOf(*period, set, *representation),
                                      {},
                                      {}});
    }
    if (each.representations.empty()) return refuseLive("An adaptation set has no representation");
    periods->push_back(std::move(each));
  }
  return {std::make_shared<LiveManifest>(uri.getURI(), std::move(attributes), std::move(periods)),
          {}};
}

}  // namespace plenkor::dashparse
