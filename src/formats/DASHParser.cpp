#include "formats/DASHParser.h"

#include "core/AbsoluteUri.h"
#include "core/IsoTime.h"
#include "core/Log.h"
#include "core/Masked.h"
#include "core/UriResolution.h"
#include "formats/DASHManifest.h"
#include "formats/DashAdaptationSetChoice.h"
#include "formats/DashMpdParser.h"
#include "formats/DashMpdRecords.h"
#include "formats/DashPeriodJoin.h"
#include "formats/DashSegmentLayout.h"
#include "formats/DashTemplateSegments.h"
#include "formats/LiveManifest.h"
#include "formats/LiveTimeSource.h"
#include "formats/PSSH.h"
#include "formats/StreamMetadata.h"
#include "formats/UrlTemplate.h"
#include "network/LogRedaction.h"
#include "services/CustomerSubscription.h"

#include <plenkor/DashMpd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace plenkor {

namespace {

const char kMp4ProtectionScheme[] = "urn:mpeg:dash:mp4protection:2011";
const char kWidevineProtectionScheme[] = "urn:uuid:EDEF8BA9-79D6-4ACE-A3C8-27DCD51D21ED";
const char kTrackTypeScheme[] = "tvn-music:trackType";
const char kBitDepthScheme[] = "tvn-music:bitDepth";
const char kProgramLoudnessScheme[] = "urn:mpeg:mpegB:cicp:ProgramLoudness";
const char kAnchorLoudnessScheme[] = "urn:mpeg:mpegB:cicp:AnchorLoudness";
const char kParseFailurePrefix[] = "Failed to parse DASH manifest. ";
const char kSegmentBaseRefusal[] = "SegmentBase (one file with a segment index) is not supported";
// The largest sidx box has 65535 references of 12 bytes.
constexpr uint64_t kMaxSegmentIndexBytes = 1 << 20;

// Character to reference, applied in the map's order.
const std::map<char, std::string>& unescapeTable() {
  static const std::map<char, std::string> table = {
      {'"', "&#34;"}, {'&', "&#38;"}, {'\'', "&#39;"}, {'<', "&#60;"}, {'>', "&#62;"}};
  return table;
}

struct TreeReleaser {
  void operator()(DashMpd* root) const { freeDashManifest(root); }
};
using ParsedTree = std::unique_ptr<DashMpd, TreeReleaser>;

// Raised for a manifest the translation cannot read; reported as
// kManifestParsingFailed with its text.
class UnreadableManifest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool equalsIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

std::string trimmedUrl(const char* text) {
  std::string unescaped = DASHParser::unescapeUrl(text);
  const size_t first = unescaped.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  return unescaped.substr(first, unescaped.find_last_not_of(" \t\r\n") - first + 1);
}

// A segment address of an on-demand manifest, resolved against the base
// around it; one that still names no place by itself cannot be fetched (the
// catalogue's manifests come without an address of their own).
URI absoluteUrl(const std::string& base, const std::string& reference, const char* what) {
  const std::string resolved = reference.empty() ? base : resolveUriReference(base, reference);
  URI uri(resolved);
  if (!isAbsoluteUri(uri)) {
    throw UnreadableManifest(std::string(what) + " is not an absolute URL: " + Http::loggableUrl(resolved));
  }
  return uri;
}

// The inner level's layout over the outer one, either possibly absent.
template <typename Layout>
std::optional<Layout> innerLayout(const std::optional<Layout>& own,
                                  const std::optional<Layout>& outer) {
  if (!own) return outer;
  return outer ? own->over(*outer) : *own;
}

// The BaseURL texts of the levels, outermost first, each resolved against
// the one around it, the outermost against `start`.
std::string nestedBaseUrl(std::string start, std::initializer_list<const char*> levels) {
  for (const char* level : levels) {
    const std::string reference = trimmedUrl(level);
    if (!reference.empty()) start = resolveUriReference(start, reference);
  }
  return start;
}

template <size_t N>
const MpdDescriptor* findProperty(MpdDescriptor* const (&properties)[N], uint32_t count,
                                  const char* scheme) {
  const uint32_t valid = mpd::validCount(properties, count);
  for (uint32_t i = 0; i < valid; ++i) {
    if (properties[i] != nullptr && std::strcmp(properties[i]->schemeIdUri, scheme) == 0) {
      return properties[i];
    }
  }
  return nullptr;
}

bool isEligible(const std::optional<std::string>& trackType) {
  if (!trackType) return true;
  if (*trackType == "SD") {
    return CustomerSubscription::hasTavorSubscription() ||
           CustomerSubscription::hasQuendralSubscription();
  }
  if (*trackType == "HD") return CustomerSubscription::hasTolmirSubscription();
  return false;
}

int32_t qualityOf(const MpdRepresentation& representation, uint8_t bitDepth) {
  const std::string codecs = representation.codecs;
  if (codecs == "opus") {
    switch (representation.qualityRanking) {
      case 3: return 1;
      case 2: return 2;
      case 1: return 3;
      default: return 0;
    }
  }
  if (codecs != "flac" || (bitDepth != 16 && bitDepth != 24)) return 0;
  const int32_t base = bitDepth == 16 ? 4 : 8;
  switch (representation.audioSamplingRate) {
    case 44100: return base;
    case 48000: return base + 1;
    case 96000: return base + 2;
    case 192000: return base + 3;
    default: return 0;
  }
}

// An adaptation-set loudness value counts only with a unit after a space.
std::optional<double> adaptationSetLoudness(const MpdDescriptor* property) {
  if (property == nullptr) return std::nullopt;
  const std::string value = property->value;
  const size_t space = value.find(' ');
  if (space == std::string::npos) return std::nullopt;
  try {
    return std::stod(value.substr(0, space));
  } catch (const std::exception& e) {
    ENGINE_LOG(error) << "exception parsing value (" << value << ") = " << e.what();
    return std::nullopt;
  }
}

std::optional<double> programInformationLoudness(const MpdInfo& info, const char* scheme) {
  const MpdProgramInformation* programInformation = info.programInformation;
  if (programInformation == nullptr) return std::nullopt;
  const MpdDescriptor* role =
      findProperty(programInformation->roles, programInformation->roleCount, scheme);
  if (role == nullptr) return std::nullopt;
  const std::string value = role->value;
  try {
    return std::stod(value.substr(0, value.find(' ')));
  } catch (const std::exception&) {
    ENGINE_LOG(warning) << "Failed to parse program loudness from DASH manifest";
    return std::nullopt;
  }
}

// Orders with any comparator without reading outside the list, even one that
// is not a strict weak ordering (the representation rule mixes two keys).
template <typename T, typename Before>
void insertionSort(std::vector<T>& list, Before before) {
  for (size_t i = 1; i < list.size(); ++i) {
    T item = list[i];
    size_t j = i;
    for (; j > 0 && before(item, list[j - 1]); --j) list[j] = list[j - 1];
    list[j] = item;
  }
}

bool representationBefore(const MpdRepresentation* a, const MpdRepresentation* b) {
  if (a->qualityRanking != 0 && b->qualityRanking != 0) return a->qualityRanking > b->qualityRanking;
  return a->bandwidth < b->bandwidth;
}

struct AdaptationSetProtection {
  std::string keyId;
  std::vector<PSSH> psshList;
};

AdaptationSetProtection protectionOf(const MpdAdaptationSet& set) {
  AdaptationSetProtection protection;
  const uint32_t count = mpd::validCount(set.contentProtections, set.contentProtectionCount);
  for (uint32_t i = 0; i < count; ++i) {
    const MpdContentProtection* each = set.contentProtections[i];
    if (each == nullptr) continue;
    if (equalsIgnoringCase(each->schemeIdUri, kMp4ProtectionScheme) && each->defaultKid[0] != '\0') {
      protection.keyId = each->defaultKid;
    } else if (equalsIgnoringCase(each->schemeIdUri, kWidevineProtectionScheme) && each->pssh[0] != '\0') {
      protection.psshList.emplace_back(each->pssh, each->groupId, each->expires);
    }
  }
  return protection;
}

class OnDemandTranslation {
 public:
  // `presentationMs`: the length of the period translated, which its
  // segment lists and templates are timed over.
  OnDemandTranslation(const MpdInfo& info, const TrackURI& uri, std::string manifestUrl,
                      const DashPeriodLayout* layout, DASHParser::SegmentIndexes indexes,
                      uint64_t presentationMs)
      : mInfo(info),
        mTrackUri(uri.getURI()),
        mManifestUrl(std::move(manifestUrl)),
        mLayout(layout),
        mIndexes(indexes),
        mPresentationMs(presentationMs) {}

  // The streams of the adaptation sets that make the track (one language).
  // Throws UnreadableManifest and the conversions' exceptions.
  DASHManifest::Representations translatePeriod(const MpdPeriod& period) {
    mPeriod = &period;
    const uint32_t setCount = mpd::validCount(period.adaptationSets, period.adaptationSetCount);
    std::vector<DashAdaptationSetTraits> traits;
    for (uint32_t i = 0; i < setCount; ++i) {
      const MpdAdaptationSet* set = period.adaptationSets[i];
      if (set == nullptr || mpd::validCount(set->representations, set->representationCount) == 0 ||
          set->representations[0] == nullptr) {
        throw UnreadableManifest("An adaptation set has no representation");
      }
      DashAdaptationSetTraits each{set->lang, {}};
      if (mLayout != nullptr && i < mLayout->adaptationSets.size())
        each.roles = mLayout->adaptationSets[i].roles;
      traits.push_back(std::move(each));
      noteLayouts(*set, i);
    }
    std::vector<const MpdAdaptationSet*> sets;
    for (const size_t chosen : chooseAdaptationSets(traits, preferredAudioLanguage())) {
      sets.push_back(period.adaptationSets[chosen]);
    }
    if (sets.size() < setCount) {
      ENGINE_LOG(info) << "DASH manifest offers " << setCount << " adaptation sets; playing "
                       << sets.size() << " of language \"" << sets.front()->lang << "\"";
    }
    std::stable_sort(sets.begin(), sets.end(), [](const MpdAdaptationSet* a, const MpdAdaptationSet* b) {
      return a->representations[0]->bandwidth < b->representations[0]->bandwidth;
    });
    for (const MpdAdaptationSet* set : sets) addAdaptationSet(*set);
    return std::move(mStreams);
  }

 private:
  // The template (or segment base) each representation of set `index`
  // follows, its own over those of the levels around it.
  void noteLayouts(const MpdAdaptationSet& set, uint32_t index) {
    if (mLayout == nullptr || index >= mLayout->adaptationSets.size()) return;
    const DashAdaptationSetLayout& setLayout = mLayout->adaptationSets[index];
    const std::optional<DashSegmentTemplateLayout> outer =
        innerLayout(setLayout.segmentTemplate, mLayout->segmentTemplate);
    const std::optional<DashSegmentBaseLayout> outerBase =
        innerLayout(setLayout.segmentBase, mLayout->segmentBase);
    const uint32_t count = mpd::validCount(set.representations, set.representationCount);
    for (uint32_t r = 0; r < count && r < setLayout.representations.size(); ++r) {
      if (const auto effective = innerLayout(setLayout.representations[r].segmentTemplate, outer)) {
        mTemplates[set.representations[r]] = *effective;
      }
      if (const auto effective = innerLayout(setLayout.representations[r].segmentBase, outerBase)) {
        mSegmentBases[set.representations[r]] = *effective;
      }
    }
  }

  // BaseURL of the MPD, the period, the adaptation set and the
  // representation, each resolved against the one around it, the outermost
  // against the manifest's own address.
  std::string baseUrlOf(const MpdAdaptationSet& set, const MpdRepresentation& representation) const {
    return nestedBaseUrl(mManifestUrl,
                         {mInfo.baseUrl, mPeriod->baseUrl, set.baseUrl, representation.baseUrl});
  }

  void addAdaptationSet(const MpdAdaptationSet& set) {
    const AdaptationSetProtection protection = protectionOf(set);
    std::optional<std::string> trackType;
    if (const MpdDescriptor* property =
            findProperty(set.supplementalProperties, set.supplementalPropertyCount, kTrackTypeScheme)) {
      trackType = std::string(property->value);
    }

    std::vector<const MpdRepresentation*> representations;
    const uint32_t count = mpd::validCount(set.representations, set.representationCount);
    for (uint32_t i = 0; i < count; ++i) {
      if (set.representations[i] == nullptr) throw UnreadableManifest("A representation is missing");
      representations.push_back(set.representations[i]);
    }
    insertionSort(representations, representationBefore);

    for (const MpdRepresentation* representation : representations) {
      if (!isEligible(trackType)) continue;
      mStreams.push_back(buildStream(set, *representation, protection, trackType,
                                     static_cast<int32_t>(mStreams.size())));
    }
    for (size_t i = 0; i < mStreams.size() && i < 3; ++i) mStreams[i]->quality = static_cast<int32_t>(i) + 1;

    const std::optional<double> program = adaptationSetLoudness(
        findProperty(set.supplementalProperties, set.supplementalPropertyCount, kProgramLoudnessScheme));
    const std::optional<double> anchor = adaptationSetLoudness(
        findProperty(set.supplementalProperties, set.supplementalPropertyCount, kAnchorLoudnessScheme));
    for (const auto& stream : mStreams) {
      stream->programLoudness = program;
      stream->anchorLoudness = anchor;
    }
  }

  std::shared_ptr<StreamMetadata> buildStream(const MpdAdaptationSet& set, const MpdRepresentation& representation,
                                              const AdaptationSetProtection& protection,
                                              const std::optional<std::string>& trackType,
                                              int32_t streamIndex) const {
    const MpdSegmentList* list = representation.segmentList;
    const auto segmentTemplate = mTemplates.find(&representation);
    const auto segmentBase = mSegmentBases.find(&representation);
    if (list == nullptr && segmentTemplate == mTemplates.end()) {
      if (segmentBase == mSegmentBases.end())
        throw UnreadableManifest("A representation has no segment list");
      if (mIndexes != DASHParser::SegmentIndexes::kReadByCaller)
        throw UnreadableManifest(kSegmentBaseRefusal);
    }

    auto stream = std::make_shared<StreamMetadata>();
    stream->bandwidth = representation.bandwidth;
    stream->sampleRate = representation.audioSamplingRate;
    stream->codecs = representation.codecs;
    const MpdDescriptor* bitDepth = findProperty(representation.supplementalProperties,
                                                 representation.supplementalPropertyCount, kBitDepthScheme);
    stream->bitDepth = static_cast<uint8_t>(std::stoi(bitDepth != nullptr ? bitDepth->value : "16"));
    stream->quality = qualityOf(representation, stream->bitDepth);
    stream->psshList = protection.psshList;
    stream->defaultKeyId = protection.keyId;
    stream->trackType = trackType;

    FragmentLocator& init = stream->initialization;
    init.trackUri = mTrackUri;
    init.representationIndex = streamIndex;
    init.quality = stream->quality;

    FragmentLocator fragment;
    fragment.representationIndex = streamIndex;
    fragment.quality = stream->quality;
    fragment.trackUri = mTrackUri;
    // The loaders find a fragment's decrypter by this key id, whichever way
    // its segments are addressed.
    fragment.defaultKeyId = protection.keyId;
    const std::string base = baseUrlOf(set, representation);
    if (list == nullptr && segmentTemplate != mTemplates.end()) {
      addTemplateFragments(*stream, segmentTemplate->second, representation, base, fragment);
      return stream;
    }
    if (list == nullptr) {
      noteSegmentIndex(*stream, segmentBase->second, base, fragment);
      return stream;
    }
    const bool ranges = list->rangeCount > 0;
    if (ranges) {
      init.uri = absoluteUrl(base, std::string(), "BaseURL");
      init.rangeStart = list->initialization.first;
      init.rangeEnd = list->initialization.last;
      fragment.uri = init.uri;
    } else {
      init.uri = absoluteUrl(base, trimmedUrl(list->sourceUrl), "Initialization URL");
    }
    const uint32_t fragmentCount = ranges ? list->rangeCount : list->urlCount;
    if (fragmentCount == 0 || (!ranges && list->urls == nullptr)) {
      throw UnreadableManifest("A representation has no fragments");
    }

    int64_t segmentMs = static_cast<int64_t>(mInfo.maxSegmentDuration);
    if (segmentMs == 0 && list->duration != 0 && list->timescale != 0) {
      segmentMs = static_cast<int64_t>(static_cast<double>(list->duration) / list->timescale * 1000.0);
    }
    // Every fragment would span 0 ms: no position could find one.
    if (segmentMs <= 0) {
      throw UnreadableManifest("A representation has neither maxSegmentDuration nor a SegmentList duration");
    }
    int64_t startMs = 0;
    int64_t remainingMs = static_cast<int64_t>(mPresentationMs);
    stream->fragments.reserve(fragmentCount);
    for (uint32_t i = 0; i < fragmentCount; ++i) {
      const int64_t lengthMs = std::min(segmentMs, remainingMs);
      fragment.startTimeMs = startMs;
      fragment.endTimeMs = startMs + lengthMs;
      fragment.index = i;
      if (ranges) {
        MpdMediaRange range;
        // The lookup only reads the list; the C signature is not const.
        if (getMediaRange(const_cast<MpdSegmentList*>(list), i, &range) != STATUS_SUCCESS) {
          throw UnreadableManifest("A media range cannot be read");
        }
        fragment.rangeStart = range.first;
        fragment.rangeEnd = range.last;
      } else {
        fragment.uri = absoluteUrl(base, trimmedUrl(list->urls[i]), "SegmentURL");
      }
      stream->fragments.push_back(fragment);
      startMs += lengthMs;
      remainingMs -= lengthMs;
    }
    return stream;
  }

  // One file: the initialisation bytes now, the fragments once its segment
  // index has been read.
  void noteSegmentIndex(StreamMetadata& stream, const DashSegmentBaseLayout& segmentBase,
                        const std::string& base, FragmentLocator fragment) const {
    if (!segmentBase.initialization)
      throw UnreadableManifest("A SegmentBase has no Initialization range");
    if (!segmentBase.indexRange) throw UnreadableManifest("A SegmentBase has no indexRange");
    const DashByteRange& index = *segmentBase.indexRange;
    if (index.last - index.first >= kMaxSegmentIndexBytes) {
      throw UnreadableManifest("A SegmentBase indexRange of more than " +
                               std::to_string(kMaxSegmentIndexBytes) +
                               " bytes cannot be a segment index: " + std::to_string(index.first) +
                               "-" + std::to_string(index.last));
    }
    // A range ending at byte 0 would read as the whole file.
    if (segmentBase.initialization->last == 0 || index.last == 0) {
      throw UnreadableManifest("A SegmentBase range ends at the file's first byte");
    }
    if (segmentBase.timescale && *segmentBase.timescale == 0)
      throw UnreadableManifest("A SegmentBase timescale is 0");
    stream.initialization.uri = absoluteUrl(base, std::string(), "BaseURL");
    stream.initialization.rangeStart = segmentBase.initialization->first;
    stream.initialization.rangeEnd = segmentBase.initialization->last;
    SegmentIndexSource source;
    source.locator = fragment;
    source.locator.uri = stream.initialization.uri;
    source.locator.rangeStart = index.first;
    source.locator.rangeEnd = index.last;
    source.timescale = segmentBase.timescale.value_or(1);
    source.presentationTimeOffset = segmentBase.presentationTimeOffset.value_or(0);
    source.presentationDurationMs = static_cast<int64_t>(mPresentationMs);
    stream.segmentIndex = source;
  }

  // One fragment per segment of the template, timed by the template's own
  // clock from the presentation's start.
  void addTemplateFragments(StreamMetadata& stream, const DashSegmentTemplateLayout& segmentTemplate,
                            const MpdRepresentation& representation, const std::string& base,
                            FragmentLocator fragment) const {
    if (!segmentTemplate.media || segmentTemplate.media->empty()) {
      throw UnreadableManifest("A segment template has no media template");
    }
    const std::string id = representation.id;
    const uint64_t presentationMs = mPresentationMs;
    if (!segmentTemplate.initialization || segmentTemplate.initialization->empty()) {
      throw UnreadableManifest("A segment template has no initialization template");
    }
    // The template's own faults are runtime errors with their reason, reported
    // as the manifest's.
    const std::vector<DashTemplateSegment> segments = templateSegments(segmentTemplate, presentationMs);
    stream.initialization.uri = absoluteUrl(
        base,
        DASHParser::unescapeUrl(expandSegmentTemplate(*segmentTemplate.initialization, segments.front(), id,
                                                      representation.bandwidth)),
        "Initialization URL");
    const uint64_t timescale = segmentTemplate.timescale.value_or(1);
    const uint64_t offset = segmentTemplate.presentationTimeOffset.value_or(0);
    const auto toMs = [&](uint64_t time) {
      const long double ms = time <= offset ? 0.0L : static_cast<long double>(time - offset) * 1000.0L / timescale;
      const int64_t whole = static_cast<int64_t>(ms);
      return presentationMs > 0 ? std::min<int64_t>(whole, static_cast<int64_t>(presentationMs)) : whole;
    };
    stream.fragments.reserve(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      const DashTemplateSegment& segment = segments[i];
      fragment.startTimeMs = toMs(segment.time);
      fragment.endTimeMs = toMs(segment.time + segment.duration);
      // Past the presentation's end: nothing of it is played.
      if (i > 0 && fragment.startTimeMs >= fragment.endTimeMs) break;
      fragment.index = static_cast<uint32_t>(i);
      fragment.uri = absoluteUrl(
          base,
          DASHParser::unescapeUrl(
              expandSegmentTemplate(*segmentTemplate.media, segment, id, representation.bandwidth)),
          "SegmentTemplate media URL");
      stream.fragments.push_back(fragment);
    }
  }

  const MpdInfo& mInfo;
  const URI mTrackUri;
  const std::string mManifestUrl;
  const DashPeriodLayout* mLayout;
  const DASHParser::SegmentIndexes mIndexes;
  const uint64_t mPresentationMs;
  const MpdPeriod* mPeriod = nullptr;
  std::map<const MpdRepresentation*, DashSegmentTemplateLayout> mTemplates;
  std::map<const MpdRepresentation*, DashSegmentBaseLayout> mSegmentBases;
  DASHManifest::Representations mStreams;
};

struct Outcome {
  std::shared_ptr<DASHManifest> manifest;
  Error error = Error(Error::kManifestParsingFailed);
};

Outcome failWith(const char* reason, Error::Code code = Error::kManifestParsingFailed) {
  ENGINE_LOG(error) << kParseFailurePrefix << reason;
  return {nullptr, Error(code)};
}

// The streams of every period, joined in order; those of the one period
// where there is one.
DASHManifest::Representations translatePeriods(const MpdInfo& info, const TrackURI& uri,
                                               const std::string& manifestUrl,
                                               const std::vector<DashPeriodLayout>& layouts,
                                               DASHParser::SegmentIndexes indexes,
                                               uint32_t periodCount) {
  const auto layoutOf = [&](uint32_t p) {
    return layouts.size() == periodCount ? &layouts[p] : nullptr;
  };
  if (periodCount == 1) {
    return OnDemandTranslation(info, uri, manifestUrl, layoutOf(0), indexes,
                               info.mediaPresentationDuration)
        .translatePeriod(*info.periods[0]);
  }
  if (layouts.size() != periodCount)
    throw UnreadableManifest("The manifest's periods cannot be read");
  const std::vector<DashPeriodSpan> spans = periodSpans(layouts, info.mediaPresentationDuration);
  std::vector<DASHManifest::Representations> periods;
  for (uint32_t p = 0; p < periodCount; ++p) {
    periods.push_back(
        OnDemandTranslation(info, uri, manifestUrl, layoutOf(p), indexes, spans[p].durationMs)
            .translatePeriod(*info.periods[p]));
  }
  return joinPeriods(periods, spans);
}

Outcome translate(const DashMpd& root, const TrackURI& uri,
                  const std::optional<std::string>& substitutedZeln, const std::string& manifestUrl,
                  const std::vector<DashPeriodLayout>& layouts,
                  DASHParser::SegmentIndexes indexes) {
  const MpdInfo* info = root.mpd;
  const uint32_t periodCount = info == nullptr ? 0 : mpd::validCount(info->periods, info->periodCount);
  if (periodCount == 0) return failWith("Period is null.");
  for (uint32_t p = 0; p < periodCount; ++p) {
    const MpdPeriod* period = info->periods[p];
    if (period == nullptr) return failWith("Period is null.");
    if (mpd::validCount(period->adaptationSets, period->adaptationSetCount) == 0) {
      return failWith("No adaptation set was found");
    }
  }

  DASHManifest::Representations streams;
  try {
    streams = translatePeriods(*info, uri, manifestUrl, layouts, indexes, periodCount);
  } catch (const std::bad_alloc&) {
    return failWith("Out of memory", Error::kOutOfMemoryError);
  } catch (const std::exception& e) {
    // Bit depths, expiry times and segment lists come from outside: none of
    // their faults may leave the thread that completed the fetch.
    return failWith(e.what());
  }
  if (streams.empty()) {
    ENGINE_LOG(error) << "Customer has no valid subscriptions to stream or download a track";
    return {nullptr, Error(Error::kCustomerNotEligible)};
  }
  return {std::make_shared<DASHManifest>(uri, streams, programInformationLoudness(*info, kProgramLoudnessScheme),
                                         programInformationLoudness(*info, kAnchorLoudnessScheme),
                                         substitutedZeln),
          Error(Error::kNoError)};
}

// Whether the record tree alone does not say all the translation needs: the
// templates of every level, the roles that choose among adaptation sets,
// the periods' starts and lengths.
bool needsLayout(const DashMpd& root) {
  const MpdInfo* info = root.mpd;
  const uint32_t periodCount = info == nullptr ? 0 : mpd::validCount(info->periods, info->periodCount);
  if (periodCount > 1) return true;
  const MpdPeriod* period = periodCount == 0 ? nullptr : info->periods[0];
  if (period == nullptr) return false;
  const uint32_t setCount = mpd::validCount(period->adaptationSets, period->adaptationSetCount);
  if (setCount > 1) return true;
  for (uint32_t a = 0; a < setCount; ++a) {
    const MpdAdaptationSet* set = period->adaptationSets[a];
    if (set == nullptr) continue;
    const uint32_t count = mpd::validCount(set->representations, set->representationCount);
    for (uint32_t r = 0; r < count; ++r) {
      if (set->representations[r] != nullptr && set->representations[r]->segmentList == nullptr) return true;
    }
  }
  return false;
}

Outcome parseAndTranslate(const std::string& text, const TrackURI& uri,
                          const std::optional<std::string>& substitutedZeln,
                          const std::string& manifestUrl, DASHParser::SegmentIndexes indexes) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return failWith("The manifest is too long");
  DashMpd* parsed = nullptr;
  const uint32_t flags =
      indexes == DASHParser::SegmentIndexes::kReadByCaller ? mpd::kLeaveSegmentBaseFlag : 0;
  const int32_t status =
      mpd::parseDashManifest(&parsed, text.data(), static_cast<int32_t>(text.size()), flags);
  ParsedTree tree(parsed);
  if (status != STATUS_SUCCESS) {
    ENGINE_LOG(error) << "Failed to parse DASH manifest. Return status: " << DASHParser::statusName(status);
    // The record tree has no place for a segment index: its Initialization
    // finds no segment list. The line says what the manifest is.
    if (status == STATUS_MPD_NO_SEGMENT_LIST && text.find("SegmentBase") != std::string::npos) {
      ENGINE_LOG(error) << kParseFailurePrefix << kSegmentBaseRefusal;
    }
    return {nullptr, Error(status == STATUS_OUT_OF_MEMORY ? Error::kOutOfMemoryError
                                                          : Error::kManifestParsingFailed)};
  }
  std::vector<DashPeriodLayout> layouts;
  try {
    // Only manifests the records do not describe whole are read a second
    // time.
    if (needsLayout(*tree)) layouts = readPeriodLayouts(text);
  } catch (const std::bad_alloc&) {
    return failWith("Out of memory", Error::kOutOfMemoryError);
  } catch (const std::exception& e) {
    return failWith(e.what());
  }
  return translate(*tree, uri, substitutedZeln, manifestUrl, layouts, indexes);
}

// The live road's refusals: the manifest cannot describe its fragments.
struct LiveOutcome {
  std::shared_ptr<LiveManifest> manifest;
  std::string refusal;
};

LiveOutcome refuseLive(const std::string& reason) { return {nullptr, reason}; }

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

// `layouts` are the text's periods; `layoutProblem` why they could not be
// read (the record tree may still hold all a period needs).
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
    std::vector<DashAdaptationSetTraits> traits;
    for (uint32_t a = 0; a < setCount; ++a) {
      if (period->adaptationSets[a] == nullptr) return refuseLive("A period has no adaptation set");
      DashAdaptationSetTraits one{period->adaptationSets[a]->lang, {}};
      if (layout != nullptr && a < layout->adaptationSets.size())
        one.roles = layout->adaptationSets[a].roles;
      traits.push_back(std::move(one));
    }
    if (setCount == 0) return refuseLive("A period has no adaptation set");
    // One language for the whole stream; its first set gives the template.
    const size_t setIndex = chooseAdaptationSets(traits, preferredAudioLanguage()).front();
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
    each.segmentDurationMs =
        static_cast<int64_t>((static_cast<uint64_t>(segmentTemplate->duration) * 1000 + timescale / 2) / timescale);
    if (each.segmentDurationMs <= 0) return refuseLive("A segment template's duration is below a millisecond");
    each.presentationTimeOffset =
        static_cast<int64_t>(static_cast<uint64_t>(segmentTemplate->presentationTimeOffset) * 1000 / timescale);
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
  return {std::make_shared<LiveManifest>(uri.getURI(), std::move(attributes), std::move(periods)), {}};
}

}  // namespace

void DASHParser::parseLiveManifest(const std::string& text, const URI& manifestUri,
                                   int64_t expirationTimeMs, int64_t liveStartTimeMs,
                                   const TrackURI& uri, const SuccessCallback& onSuccess,
                                   const FailureCallback& onFailure,
                                   const std::string& fetchedUrl) {
  LiveOutcome outcome;
  {
    DashMpd* parsed = nullptr;
    const int32_t status = text.size() > static_cast<size_t>(INT32_MAX)
                               ? STATUS_INVALID_ARG_LEN
                               : parseDashManifest(&parsed, text.data(), static_cast<int32_t>(text.size()), 0);
    ParsedTree tree(parsed);
    if (status != STATUS_SUCCESS) {
      ENGINE_LOG(error) << "Failed to parse Live manifest. Return status: " << statusName(status);
      tree.reset();
      onFailure(Error(Error::kManifestParsingFailed));
      return;
    }
    if (!tree || tree->mpd == nullptr) {
      tree.reset();
      ENGINE_LOG(error) << "Could not get the manifest object from the context";
      onFailure(Error(Error::kManifestParsingFailed));
      return;
    }
    try {
      // Templates inside representations and timelines are not in the
      // record tree: the text is read a second time for those.
      std::vector<DashPeriodLayout> layouts;
      std::string layoutProblem;
      try {
        layouts = readPeriodLayouts(text);
      } catch (const std::runtime_error& e) {
        layoutProblem = e.what();
      }
      const std::string from = !fetchedUrl.empty()          ? fetchedUrl
                               : isAbsoluteUri(manifestUri) ? manifestUri.toString()
                                                            : std::string();
      outcome =
          translateLive(*tree->mpd, uri, from, layouts, layoutProblem, readLiveTimeSources(text));
    } catch (const std::bad_alloc&) {
      outcome = refuseLive("Out of memory");
    }
  }
  if (!outcome.manifest) {
    ENGINE_LOG(error) << "Failed to parse Live manifest. " << outcome.refusal;
    onFailure(Error(Error::kManifestParsingFailed));
    return;
  }
  outcome.manifest->setSource(manifestUri, expirationTimeMs, liveStartTimeMs);
  onSuccess(std::move(outcome.manifest));
}

void DASHParser::parseOnDemandManifest(const std::string& text, const TrackURI& uri,
                                       const SuccessCallback& onSuccess,
                                       const FailureCallback& onFailure,
                                       const std::optional<std::string>& substitutedZeln) {
  parseOnDemandManifest(text, uri, onSuccess, onFailure, substitutedZeln, std::string());
}

void DASHParser::parseOnDemandManifest(const std::string& text, const TrackURI& uri,
                                       const SuccessCallback& onSuccess,
                                       const FailureCallback& onFailure,
                                       const std::optional<std::string>& substitutedZeln,
                                       const std::string& manifestUrl, SegmentIndexes indexes) {
  // The tree is gone before either callback runs.
  Outcome outcome = parseAndTranslate(text, uri, substitutedZeln, manifestUrl, indexes);
  if (outcome.manifest) {
    onSuccess(std::move(outcome.manifest));
  } else {
    onFailure(outcome.error);
  }
}

std::string DASHParser::unescapeUrl(const std::string& text) {
  if (text.find("&#") == std::string::npos) return text;
  std::string result = text;
  for (const auto& [character, reference] : unescapeTable()) {
    for (size_t at = result.find(reference); at != std::string::npos;
         at = result.find(reference, at + 1)) {
      result.replace(at, reference.size(), 1, character);
    }
  }
  return result;
}

std::string DASHParser::statusName(int32_t status) {
  switch (status) {
    case STATUS_NULL_ARG: return "STATUS_NULL_ARG";
    case STATUS_INVALID_ARG: return "STATUS_INVALID_ARG";
    case STATUS_INVALID_ARG_LEN: return "STATUS_INVALID_ARG_LEN";
    case STATUS_OUT_OF_MEMORY: return "STATUS_OUT_OF_MEMORY";
    case STATUS_BUFFER_TOO_SMALL: return "STATUS_BUFFER_TOO_SMALL";
    case STATUS_PARSER_ERROR: return "STATUS_PARSER_ERROR";
    case STATUS_INVALID_HANDLE_ERROR: return "STATUS_INVALID_HANDLE_ERROR";
    case STATUS_INTERNAL_ERROR: return "STATUS_INTERNAL_ERROR";
    default: return "UNDEFINED_RETURN_STATUS";
  }
}

}  // namespace plenkor
