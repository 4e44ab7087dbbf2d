/*
 * Turns the text of an on-demand DASH manifest into the streams of one track, each with its
 * initialization and its timed fragments. The text is parsed into a record tree, read a second
 * time for its layout when the tree does not say enough, and then translated period by period.
 * Each period gets an OnDemandTranslation of its own, which first notes templates and segment
 * bases per representation, then chooses adaptation sets, and only then builds streams from those
 * notes. Faults found during translation travel as exceptions and become an error outcome in
 * translate; a customer without a fitting subscription ends in an error of its own.
 */
#include "formats/DashOnDemandTranslation.h"

#include "core/Log.h"
#include "formats/AudioLanguage.h"
#include "formats/DashAdaptationSetChoice.h"
#include "formats/DashMpdParser.h"
#include "formats/DashMpdRecords.h"
#include "formats/DashPeriodJoin.h"
#include "formats/DashTranslationSupport.h"
#include "services/CustomerSubscription.h"

#include <strings.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

namespace plenkor::dashparse {

// The header's extern declaration gives this array external linkage. Without it in view, a const
// at namespace scope would be private to this translation unit.
const char kSegmentBaseRefusal[] = "SegmentBase (one file with a segment index) is not supported";

namespace {

const char kMp4ProtectionScheme[] = "urn:mpeg:dash:mp4protection:2011";
const char kWidevineProtectionScheme[] = "urn:uuid:EDEF8BA9-79D6-4ACE-A3C8-27DCD51D21ED";
const char kBitDepthScheme[] = "tvn-music:bitDepth";
const char kProgramLoudnessScheme[] = "urn:mpeg:mpegB:cicp:ProgramLoudness";
const char kAnchorLoudnessScheme[] = "urn:mpeg:mpegB:cicp:AnchorLoudness";
const char kParseFailurePrefix[] = "Failed to parse DASH manifest. ";

// Used for protection schemes, whose UUIDs may be written with hex digits of either case;
// findProperty compares its schemes exactly.
bool equalsIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Returns the first property whose scheme matches exactly, skipping empty slots, or null when
// there is none. Taking the array by reference keeps its size in the type instead of letting it
// decay to a pointer. Callers must test the result.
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

// A set without a track type is open to everyone. A type other than exactly "SD" or "HD" is
// refused, so a new type in manifests yields no streams until it gets a branch here.
bool isEligible(const std::optional<std::string>& trackType) {
  if (!trackType) return true;
  if (*trackType == "SD") {
    return CustomerSubscription::hasTavorSubscription() ||
           CustomerSubscription::hasQuendralSubscription();
  }
  if (*trackType == "HD") return CustomerSubscription::hasTolmirSubscription();
  return false;
}

// Maps a representation to one scale: 1 to 3 for opus, 4 to 7 for 16-bit flac, 8 to 11 for 24-bit
// flac, and 0 for whatever it does not recognise. For example, 24-bit flac at 96000 Hz gives 8 + 2
// = 10.
int32_t qualityOf(const MpdRepresentation& representation, uint8_t bitDepth) {
  const std::string codecs = representation.codecs;
  if (codecs == "opus") {
    // The ranking runs the other way round from the result: in the manifest 1 is the best, here 3
    // is.
    switch (representation.qualityRanking) {
      case 3:
        return 1;
      case 2:
        return 2;
      case 1:
        return 3;
      default:
        return 0;
    }
  }
  if (codecs != "flac" || (bitDepth != 16 && bitDepth != 24)) return 0;
  // The bases lie four apart because each bit depth has four sampling rates; a fifth rate would
  // make the 16-bit values run into the 24-bit ones.
  const int32_t base = bitDepth == 16 ? 4 : 8;
  switch (representation.audioSamplingRate) {
    case 44100:
      return base;
    case 48000:
      return base + 1;
    case 96000:
      return base + 2;
    case 192000:
      return base + 3;
    default:
      return 0;
  }
}

// An adaptation-set loudness value counts only with a unit after a space.
std::optional<double> adaptationSetLoudness(const MpdDescriptor* property) {
  if (property == nullptr) return std::nullopt;
  const std::string value = property->value;
  const size_t space = value.find(' ');
  // A value without a space is dropped without a log line: "-8.5 LUFS" gives -8.5, while "-8.5"
  // alone gives nothing.
  if (space == std::string::npos) return std::nullopt;
  try {
    // std::stod throws when no number can be read or it is out of range; a bad loudness then
    // counts as absent and does not fail the manifest.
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
    // Unlike the adaptation set's value, this one needs no unit. With no space, find returns npos
    // and substr takes the whole text, so "-9.1" and "-9.1 LUFS" both give -9.1.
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
    // The j > 0 test comes first, so the comparator is never asked about an element before the
    // list. Elements that compare equal stop the shift and keep their order.
    for (; j > 0 && before(item, list[j - 1]); --j) list[j] = list[j - 1];
    list[j] = item;
  }
}

// Puts the lowest quality first: by falling ranking number where both have one, otherwise by
// rising bandwidth. Mixing the keys can form a circle. With A (ranking 3, bandwidth 300), B (no
// ranking, 200) and C (ranking 1, 100), A goes before C, C before B and B before A. std::sort must
// not be given such a rule.
bool representationBefore(const MpdRepresentation* a, const MpdRepresentation* b) {
  if (a->qualityRanking != 0 && b->qualityRanking != 0)
    return a->qualityRanking > b->qualityRanking;
  return a->bandwidth < b->bandwidth;
}

// Gathers what the set's streams need for decryption. If several mp4protection elements carry a
// key id, the last one wins, while every Widevine element with a pssh adds an entry in manifest
// order. Elements without the value looked for are passed over.
AdaptationSetProtection protectionOf(const MpdAdaptationSet& set) {
  AdaptationSetProtection protection;
  const uint32_t count = mpd::validCount(set.contentProtections, set.contentProtectionCount);
  for (uint32_t i = 0; i < count; ++i) {
    const MpdContentProtection* each = set.contentProtections[i];
    if (each == nullptr) continue;
    if (equalsIgnoringCase(each->schemeIdUri, kMp4ProtectionScheme) &&
        each->defaultKid[0] != '\0') {
      protection.keyId = each->defaultKid;
    } else if (equalsIgnoringCase(each->schemeIdUri, kWidevineProtectionScheme) &&
               each->pssh[0] != '\0') {
      protection.psshList.emplace_back(each->pssh, each->groupId, each->expires);
    }
  }
  return protection;
}

// Expects at least one chosen set once there are several traits, because it reads chosen.front();
// translatePeriod throws on an empty choice before calling it. Set numbers are logged from 1,
// though the indexes start at 0.
void logChoice(const std::vector<DashAdaptationSetTraits>& traits,
               const std::vector<size_t>& chosen) {
  for (size_t i = 0; i < traits.size(); ++i) {
    if (!traits[i].refusal.empty()) {
      ENGINE_LOG(info) << "DASH adaptation set " << i + 1
                       << " is passed over: " << traits[i].refusal;
    }
  }
  if (traits.size() > 1) {
    ENGINE_LOG(info) << "DASH manifest offers " << traits.size() << " adaptation sets; playing "
                     << chosen.size() << " of language \"" << traits[chosen.front()].lang << "\"";
  }
}

}  // namespace

// The object keeps references to info and urls and a bare pointer to the layout, so all three must
// outlive it.
OnDemandTranslation::OnDemandTranslation(const MpdInfo& info, const TrackURI& uri,
                                         std::string manifestUrl, DashPeriodLayout* layout,
                                         DASHParser::SegmentIndexes indexes,
                                         uint64_t presentationMs,
                                         const mpd::PendingSegmentUrls& urls)
    : mInfo(info),
      mTrackUri(uri.getURI()),
      mManifestUrl(std::move(manifestUrl)),
      mLayout(layout),
      mIndexes(indexes),
      mPresentationMs(presentationMs),
      mUrls(urls) {}

// Meant to be called once per object: the streams are moved out at the end, and the noted
// templates are used up on the way.
DASHManifest::Representations OnDemandTranslation::translatePeriod(const MpdPeriod& period) {
  // baseUrlOf reads the period's BaseURL through this pointer, so it has to be set before any
  // stream is built.
  mPeriod = &period;
  const uint32_t setCount = mpd::validCount(period.adaptationSets, period.adaptationSetCount);
  for (uint32_t i = 0; i < setCount; ++i) {
    const MpdAdaptationSet* set = period.adaptationSets[i];
    // This holds for every set, chosen or not, so one empty set fails the whole period. The sort
    // below relies on it when it reads the bandwidth of representations[0].
    if (set == nullptr || mpd::validCount(set->representations, set->representationCount) == 0 ||
        set->representations[0] == nullptr) {
      throw UnreadableManifest("An adaptation set has no representation");
    }
    noteLayouts(*set, i);
  }
  // The traits, like noteLayouts above, read the layout, so both must come before
  // releaseTimelines.
  const std::vector<DashAdaptationSetTraits> traits = adaptationSetTraits(period, mLayout);
  // The representations' templates hold the timelines they follow; each
  // goes once the streams that follow it are made.
  if (mLayout != nullptr) releaseTimelines(*mLayout);
  const std::vector<size_t> chosen = chooseAdaptationSets(traits, preferredAudioLanguage());
  if (chosen.empty()) throw UnreadableManifest(noPlayableSetReason(traits));
  std::vector<const MpdAdaptationSet*> sets;
  sets.reserve(chosen.size());
  for (const size_t each : chosen) sets.push_back(period.adaptationSets[each]);
  logChoice(traits, chosen);
  // Sets are ordered by the bandwidth of the representation listed first in each, which need not
  // be its lowest. Sets with equal bandwidth keep the order in which they were chosen.
  std::stable_sort(sets.begin(), sets.end(),
                   [](const MpdAdaptationSet* a, const MpdAdaptationSet* b) {
                     return a->representations[0]->bandwidth < b->representations[0]->bandwidth;
                   });
  for (const MpdAdaptationSet* set : sets) addAdaptationSet(*set);
  return std::move(mStreams);
}

// Records and layout entries are paired by position alone: entry r of the layout's set describes
// representation r of the record. Both readings of the manifest must therefore keep the same
// order.
void OnDemandTranslation::noteLayouts(const MpdAdaptationSet& set, uint32_t index) {
  // There is no layout when the records were enough by themselves; the maps then stay empty and
  // buildStream works from segment lists.
  if (mLayout == nullptr || index >= mLayout->adaptationSets.size()) return;
  const DashAdaptationSetLayout& setLayout = mLayout->adaptationSets[index];
  // The levels are folded from the outside in: period and set are combined once here, and each
  // representation's own template is laid over the result in the loop.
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

std::string OnDemandTranslation::baseUrlOf(const MpdAdaptationSet& set,
                                           const MpdRepresentation& representation) const {
  return nestedBaseUrl(mManifestUrl,
                       {mInfo.baseUrl, mPeriod->baseUrl, set.baseUrl, representation.baseUrl});
}

// Appends one stream per eligible representation to mStreams. Protection and track type belong to
// the set, so they are read once and shared by its streams.
void OnDemandTranslation::addAdaptationSet(const MpdAdaptationSet& set) {
  const AdaptationSetProtection protection = protectionOf(set);
  std::optional<std::string> trackType;
  if (const MpdDescriptor* property = findProperty(
          set.supplementalProperties, set.supplementalPropertyCount, kTrackTypeScheme)) {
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
    // Eligibility is asked before building, so a representation the customer may not play is not
    // checked for segments and cannot fail the manifest that way.
    if (isEligible(trackType)) {
      // The index is the stream's place in mStreams, counted across all sets added so far. Refused
      // representations take no number, so the indexes have no gaps.
      mStreams.push_back(buildStream(set, *representation, protection, trackType,
                                     static_cast<int32_t>(mStreams.size())));
    }
    mTemplates.erase(representation);
  }
  // The first three streams are numbered 1, 2 and 3 by position, replacing the value from
  // qualityOf; a fourth or later stream keeps that value.
  for (size_t i = 0; i < mStreams.size() && i < 3; ++i)
    mStreams[i]->quality = static_cast<int32_t>(i) + 1;

  const std::optional<double> program = adaptationSetLoudness(findProperty(
      set.supplementalProperties, set.supplementalPropertyCount, kProgramLoudnessScheme));
  const std::optional<double> anchor = adaptationSetLoudness(findProperty(
      set.supplementalProperties, set.supplementalPropertyCount, kAnchorLoudnessScheme));
  for (const auto& stream : mStreams) {
    stream->programLoudness = program;
    stream->anchorLoudness = anchor;
  }
}

// Picks the source of the fragments in a fixed order: a segment list first, then a template, then
// a segment base.
std::shared_ptr<StreamMetadata> OnDemandTranslation::buildStream(
    const MpdAdaptationSet& set, const MpdRepresentation& representation,
    const AdaptationSetProtection& protection, const std::optional<std::string>& trackType,
    int32_t streamIndex) const {
  const MpdSegmentList* list = representation.segmentList;
  const auto segmentTemplate = mTemplates.find(&representation);
  const auto segmentBase = mSegmentBases.find(&representation);
  // Passing this block guarantees that at least one source exists. The later use of
  // segmentBase->second depends on it, as it is reached only without list and template.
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
  const MpdDescriptor* bitDepth =
      findProperty(representation.supplementalProperties, representation.supplementalPropertyCount,
                   kBitDepthScheme);
  // Without the property the depth is taken as 16. Text that does not start with a number makes
  // std::stoi throw, which translate reports as a parsing failure.
  stream->bitDepth = static_cast<uint8_t>(std::stoi(bitDepth != nullptr ? bitDepth->value : "16"));
  stream->quality = qualityOf(representation, stream->bitDepth);
  stream->psshList = protection.psshList;
  stream->defaultKeyId = protection.keyId;
  stream->trackType = trackType;

  FragmentLocator& init = stream->initialization;
  init.trackUri = mTrackUri;
  init.representationIndex = streamIndex;
  init.quality = stream->quality;

  // This locator is a pattern: the fields shared by all fragments are set once, and the code that
  // adds fragments fills in the rest for each copy.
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
  // A list with ranges addresses pieces of a single file, so initialization and fragments share
  // the base URL and differ in their byte ranges. Otherwise each segment has a URL of its own.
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
  if (fragmentCount == 0) throw UnreadableManifest("A representation has no fragments");

  // The manifest-wide maximum wins over the list's own duration, which is used only when the
  // maximum is 0.
  int64_t segmentMs = static_cast<int64_t>(mInfo.maxSegmentDuration);
  if (segmentMs == 0 && list->duration != 0 && list->timescale != 0) {
    // Dividing as double keeps fractions of a second. A duration of 441000 at a timescale of 44100
    // gives 10.0 seconds, so 10000 ms.
    segmentMs =
        static_cast<int64_t>(static_cast<double>(list->duration) / list->timescale * 1000.0);
  }
  // Every fragment would span 0 ms: no position could find one.
  if (segmentMs <= 0) {
    throw UnreadableManifest(
        "A representation has neither maxSegmentDuration nor a SegmentList duration");
  }
  int64_t startMs = 0;
  int64_t remainingMs = static_cast<int64_t>(mPresentationMs);
  stream->fragments.reserve(fragmentCount);
  // Lays fragments end to end and cuts the last one at the period's end. With 25000 ms and
  // segments of 10000 ms the spans are 0 to 10000, 10000 to 20000 and 20000 to 25000. The index is
  // read before the push, so it equals the fragment's position.
  const auto add = [&]() {
    const int64_t lengthMs = std::min(segmentMs, remainingMs);
    fragment.startTimeMs = startMs;
    fragment.endTimeMs = startMs + lengthMs;
    fragment.index = static_cast<uint32_t>(stream->fragments.size());
    stream->fragments.push_back(fragment);
    startMs += lengthMs;
    remainingMs -= lengthMs;
  };
  if (ranges) {
    for (uint32_t i = 0; i < fragmentCount; ++i) {
      MpdMediaRange range;
      // The lookup only reads the list; the C signature is not const.
      if (getMediaRange(const_cast<MpdSegmentList*>(list), i, &range) != STATUS_SUCCESS) {
        throw UnreadableManifest("A media range cannot be read");
      }
      fragment.rangeStart = range.first;
      fragment.rangeEnd = range.last;
      add();
    }
  } else {
    UriResolver resolver(base);
    // The text comes with a length, so it is copied into a string before trimmedUrl, which takes a
    // C string.
    mUrls.forEach(list, [&](const char* text, size_t length) {
      fragment.uri =
          absoluteUrl(resolver, base, trimmedUrl(std::string(text, length).c_str()), "SegmentURL");
      add();
    });
    // The records hold only the number of URLs, and their text comes from mUrls. A different
    // number would leave the stream with missing or surplus segments, so it is refused.
    if (stream->fragments.size() != fragmentCount) {
      throw UnreadableManifest("A representation's segment URLs cannot be read");
    }
  }
  return stream;
}

namespace {

OnDemandOutcome failWith(const char* reason, Error::Code code = Error::kManifestParsingFailed) {
  ENGINE_LOG(error) << kParseFailurePrefix << reason;
  return {nullptr, Error(code)};
}

// The streams of every period, joined in order; those of the one period
// where there is one.
DASHManifest::Representations translatePeriods(const MpdInfo& info, const TrackURI& uri,
                                               const std::string& manifestUrl,
                                               std::vector<DashPeriodLayout>& layouts,
                                               DASHParser::SegmentIndexes indexes,
                                               uint32_t periodCount,
                                               const mpd::PendingSegmentUrls& urls) {
  // Layouts are used only when there is exactly one per period; otherwise null tells the
  // translation to rely on the records.
  const auto layoutOf = [&](uint32_t p) {
    return layouts.size() == periodCount ? &layouts[p] : nullptr;
  };
  // A single period lasts as long as the whole presentation and may do without a layout. Several
  // periods each need their own span, which only the layouts provide.
  if (periodCount == 1) {
    return OnDemandTranslation(info, uri, manifestUrl, layoutOf(0), indexes,
                               info.mediaPresentationDuration, urls)
        .translatePeriod(*info.periods[0]);
  }
  if (layouts.size() != periodCount)
    throw UnreadableManifest("The manifest's periods cannot be read");
  const std::vector<DashPeriodSpan> spans = periodSpans(layouts, info.mediaPresentationDuration);
  std::vector<DASHManifest::Representations> periods;
  for (uint32_t p = 0; p < periodCount; ++p) {
    // A new object for each period keeps streams, templates and stream indexes from carrying over;
    // the indexes start at 0 again in every period.
    periods.push_back(
        OnDemandTranslation(info, uri, manifestUrl, layoutOf(p), indexes, spans[p].durationMs, urls)
            .translatePeriod(*info.periods[p]));
  }
  return joinPeriods(periods, spans);
}

OnDemandOutcome translate(const DashMpd& root, const TrackURI& uri,
                          const std::optional<std::string>& substitutedZeln,
                          const std::string& manifestUrl, std::vector<DashPeriodLayout>& layouts,
                          DASHParser::SegmentIndexes indexes, const mpd::PendingSegmentUrls& urls) {
  const MpdInfo* info = root.mpd;
  const uint32_t periodCount =
      info == nullptr ? 0 : mpd::validCount(info->periods, info->periodCount);
  if (periodCount == 0) return failWith("Period is null.");
  // All periods are checked before any is translated, since translatePeriods dereferences the
  // period pointers without testing them.
  for (uint32_t p = 0; p < periodCount; ++p) {
    const MpdPeriod* period = info->periods[p];
    if (period == nullptr) return failWith("Period is null.");
    if (mpd::validCount(period->adaptationSets, period->adaptationSetCount) == 0) {
      return failWith("No adaptation set was found");
    }
  }

  DASHManifest::Representations streams;
  try {
    streams = translatePeriods(*info, uri, manifestUrl, layouts, indexes, periodCount, urls);
  } catch (const std::bad_alloc&) {
    return failWith("Out of memory", Error::kOutOfMemoryError);
  } catch (const std::exception& e) {
    // Bit depths, expiry times and segment lists come from outside: none of
    // their faults may leave the thread that completed the fetch.
    return failWith(e.what());
  }
  // A period's translation throws on a fault and returns no streams only when isEligible refused
  // every representation, hence the separate error code.
  if (streams.empty()) {
    ENGINE_LOG(error) << "Customer has no valid subscriptions to stream or download a track";
    return {nullptr, Error(Error::kCustomerNotEligible)};
  }
  return {std::make_shared<DASHManifest>(
              uri, streams, programInformationLoudness(*info, kProgramLoudnessScheme),
              programInformationLoudness(*info, kAnchorLoudnessScheme), substitutedZeln),
          Error(Error::kNoError)};
}

// Whether the record tree alone does not say all the translation needs: the
// templates of every level, the roles that choose among adaptation sets,
// the periods' starts and lengths.
bool needsLayout(const DashMpd& root) {
  const MpdInfo* info = root.mpd;
  const uint32_t periodCount =
      info == nullptr ? 0 : mpd::validCount(info->periods, info->periodCount);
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
      if (set->representations[r] != nullptr && set->representations[r]->segmentList == nullptr)
        return true;
    }
  }
  return false;
}

OnDemandOutcome parseAndTranslateTree(const std::string& text, const TrackURI& uri,
                                      const std::optional<std::string>& substitutedZeln,
                                      const std::string& manifestUrl,
                                      DASHParser::SegmentIndexes indexes) {
  // The parser takes the length as an int32_t, so a longer text would not survive the cast below.
  if (text.size() > static_cast<size_t>(INT32_MAX)) return failWith("The manifest is too long");
  DashMpd* parsed = nullptr;
  // The parser must be told to let a segment base through under the same condition that
  // buildStream uses to accept one.
  const uint32_t flags =
      indexes == DASHParser::SegmentIndexes::kReadByCaller ? mpd::kLeaveSegmentBaseFlag : 0;
  // The translation holds a reference to these URLs while it reads the segment lists, so they live
  // here until translate has returned.
  mpd::PendingSegmentUrls urls;
  const int32_t status =
      mpd::parseDashManifest(&parsed, text.data(), static_cast<int32_t>(text.size()), flags, &urls);
  // Takes the tree before the status is looked at, so that the early returns for failures go
  // through the same owner.
  ParsedTree tree(parsed);
  if (status != STATUS_SUCCESS) {
    ENGINE_LOG(error) << "Failed to parse DASH manifest. Return status: "
                      << DASHParser::statusName(status);
    // The record tree has no place for a segment index: its Initialization
    // finds no segment list. The line says what the manifest is.
    if (status == STATUS_MPD_NO_SEGMENT_LIST && text.find("SegmentBase") != std::string::npos) {
      ENGINE_LOG(error) << kParseFailurePrefix << kSegmentBaseRefusal;
    }
    return {nullptr, Error(status == STATUS_OUT_OF_MEMORY ? Error::kOutOfMemoryError
                                                          : Error::kManifestParsingFailed)};
  }
  // Left empty when the records suffice, which translatePeriods accepts for a single period.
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
  return translate(*tree, uri, substitutedZeln, manifestUrl, layouts, indexes, urls);
}

}  // namespace

OnDemandOutcome parseAndTranslate(const std::string& text, const TrackURI& uri,
                                  const std::optional<std::string>& substitutedZeln,
                                  const std::string& manifestUrl,
                                  DASHParser::SegmentIndexes indexes) {
  return parseAndTranslateTree(text, uri, substitutedZeln, manifestUrl, indexes);
}

}  // namespace plenkor::dashparse
