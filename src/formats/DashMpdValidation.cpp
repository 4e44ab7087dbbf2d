/*
 * Walks a parsed manifest tree from the root through periods and adaptation sets to
 * representations, segment lists, timelines and protections, and answers the first thing that is
 * missing or inconsistent. Each level checks that its object exists and has its basic fields
 * before it goes down to the children, and hands a child's status up unchanged. The walk also
 * changes the tree: encoded durations and media ranges are decoded when their list is reached, and
 * the checks that follow rely on that. An adaptation set compares its parts with each other only
 * after the parts have passed on their own. A tree that fails may therefore already be partly
 * decoded.
 */
#include "formats/DashMpdValidation.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "formats/DashMpdRecords.h"
#include "formats/DashSegmentIndex.h"
#include "formats/ManifestDiagnostics.h"

namespace plenkor::mpd {
namespace {

// Validation codes.
enum : int32_t {
  // The codes have the top bit set, so they are negative as int32_t: 0xD0000001 is -805306367.
  // They are written as unsigned and cast because the values do not fit a signed 32-bit literal.
  // The numbering has gaps (0x20, 0x25 and 0x27 are not used), so a code cannot be taken for a
  // position in this list.
  kProtectionAbsent = static_cast<int32_t>(0xD0000001u),
  kProtectionSchemeAbsent = static_cast<int32_t>(0xD0000002u),
  kPlayReadyProtectionInvalid = static_cast<int32_t>(0xD0000003u),
  kWidevineProtectionInvalid = static_cast<int32_t>(0xD0000004u),
  kDefaultProtectionInvalid = static_cast<int32_t>(0xD0000005u),
  kMarlinProtectionInvalid = static_cast<int32_t>(0xD0000006u),
  kAudioChannelConfigurationAbsent = static_cast<int32_t>(0xD0000007u),
  kAudioChannelConfigurationValueAbsent = static_cast<int32_t>(0xD0000008u),
  kAudioChannelConfigurationSchemeAbsent = static_cast<int32_t>(0xD0000009u),
  kSegmentListAbsent = static_cast<int32_t>(0xD000000Au),
  kSegmentListDurationAbsent = static_cast<int32_t>(0xD000000Bu),
  kSegmentListTimescaleAbsent = static_cast<int32_t>(0xD000000Cu),
  kSegmentListRangesAbsent = static_cast<int32_t>(0xD000000Du),
  kSegmentListInitRangeAbsent = static_cast<int32_t>(0xD000000Eu),
  kSegmentDurationsAbsent = static_cast<int32_t>(0xD000000Fu),
  kSegmentDurationsEmpty = static_cast<int32_t>(0xD0000010u),
  kSegmentDurationsTimescaleAbsent = static_cast<int32_t>(0xD0000011u),
  kSegmentDurationZero = static_cast<int32_t>(0xD0000012u),
  kSegmentTimelineAbsent = static_cast<int32_t>(0xD0000013u),
  kSegmentTimelineEmpty = static_cast<int32_t>(0xD0000014u),
  kSegmentTimelineTimeAbsent = static_cast<int32_t>(0xD0000015u),
  kSegmentTimelineDurationAbsent = static_cast<int32_t>(0xD0000016u),
  kSegmentTemplateAbsent = static_cast<int32_t>(0xD0000017u),
  kSegmentTemplateTimescaleAbsent = static_cast<int32_t>(0xD0000018u),
  kSegmentTemplateStartNumberAbsent = static_cast<int32_t>(0xD0000019u),
  kSegmentTemplateMediaAbsent = static_cast<int32_t>(0xD000001Au),
  kSegmentTemplateInitializationAbsent = static_cast<int32_t>(0xD000001Bu),
  kSegmentTemplateTimelineAbsent = static_cast<int32_t>(0xD000001Cu),
  kRepresentationAbsent = static_cast<int32_t>(0xD000001Du),
  kRepresentationIdAbsent = static_cast<int32_t>(0xD000001Eu),
  kRepresentationCodecsAbsent = static_cast<int32_t>(0xD000001Fu),
  kAdaptationSetAbsent = static_cast<int32_t>(0xD0000021u),
  kAdaptationSetMimeTypeAbsent = static_cast<int32_t>(0xD0000022u),
  kAdaptationSetWithoutRepresentations = static_cast<int32_t>(0xD0000023u),
  kRepresentationWithoutAddressing = static_cast<int32_t>(0xD0000024u),
  kRepresentationSegmentListMismatch = static_cast<int32_t>(0xD0000026u),
  kAdaptationSetWithoutDurations = static_cast<int32_t>(0xD0000028u),
  kDurationAndRangeCountsDiffer = static_cast<int32_t>(0xD0000029u),
  kPeriodAbsent = static_cast<int32_t>(0xD000002Au),
  kPeriodWithoutAdaptationSets = static_cast<int32_t>(0xD000002Bu),
  kManifestWithoutObjectGraph = static_cast<int32_t>(0xD000002Cu),
  kSchemaLocationAbsent = static_cast<int32_t>(0xD000002Du),
  kProfilesAbsent = static_cast<int32_t>(0xD000002Eu),
  kMpdTypeInvalid = static_cast<int32_t>(0xD000002Fu),
  kMinBufferTimeAbsent = static_cast<int32_t>(0xD0000030u),
  kMpdWithoutPeriods = static_cast<int32_t>(0xD0000031u),
  // The last four codes are returned without a log line, so the status is the only trace of them.
  kDurationsBothForms = static_cast<int32_t>(0xD0000032u),
  kDurationsNoForm = static_cast<int32_t>(0xD0000033u),
  kSegmentListBothForms = static_cast<int32_t>(0xD0000034u),
  kSegmentListNoForm = static_cast<int32_t>(0xD0000035u),
};

// processProtection compares these with strcmp, so a scheme matches only when it is spelled
// exactly like this, letter case included.
constexpr char kPlayReadyScheme[] = "urn:uuid:9A04F079-9840-4286-AB92-E65BE0885F95";
constexpr char kWidevineScheme[] = "urn:uuid:EDEF8BA9-79D6-4ACE-A3C8-27DCD51D21ED";
constexpr char kDefaultProtectionScheme[] = "urn:mpeg:dash:mp4protection:2011";
constexpr char kMarlinScheme[] = "urn:uuid:5E629AF5-38DA-4063-8977-97FFBD9902D4";

// Logs "<function>(): <message>" and answers code.
int32_t reject(int32_t code, const char* function, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t reject(int32_t code, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The message is built as a string of its own while args is still valid, so it can be logged
  // after va_end.
  const std::string text = formatManifestDiagnostic(format, args);
  va_end(args);
  logManifestDiagnostic(function, text);
  return code;
}

// Reads the first byte, so the text must not be null. The callers pass fields of records they have
// already checked for null.
bool isEmpty(const char* text) { return text[0] == '\0'; }

// The value is looked at before the scheme, so a configuration that lacks both is answered with
// the code for the value.
int32_t processAudioChannelConfiguration(const MpdAudioChannelConfiguration* configuration) {
  if (configuration == nullptr) {
    return reject(kAudioChannelConfigurationAbsent, __func__,
                  "AudioChannelConfiguration is absent.");
  }
  if (isEmpty(configuration->value)) {
    return reject(kAudioChannelConfigurationValueAbsent, __func__,
                  "AudioChannelConfiguration value is absent.");
  }
  if (isEmpty(configuration->schemeIdUri)) {
    return reject(kAudioChannelConfigurationSchemeAbsent, __func__,
                  "AudioChannelConfiguration schemeUri is absent.");
  }
  return STATUS_SUCCESS;
}

// Which of value, pssh and defaultKid must be set or empty depends on the scheme, so the scheme is
// checked first. A Widevine entry with a pssh, for example, passes without a value and fails with
// one, while a PlayReady entry needs both.
int32_t processProtection(const MpdContentProtection* protection) {
  if (protection == nullptr) return reject(kProtectionAbsent, __func__, "Protection is absent.");
  if (isEmpty(protection->schemeIdUri)) {
    return reject(kProtectionSchemeAbsent, __func__, "Protection schemeIdUri is absent.");
  }
  const bool hasValue = !isEmpty(protection->value);
  const bool hasPssh = !isEmpty(protection->pssh);
  const char* scheme = protection->schemeIdUri;
  if (std::strcmp(scheme, kPlayReadyScheme) == 0) {
    if (!hasValue || !hasPssh) {
      return reject(kPlayReadyProtectionInvalid, __func__,
                    "Protection for PlayReady scheme should have it's value and pssh set.");
    }
  } else if (std::strcmp(scheme, kWidevineScheme) == 0) {
    if (!hasPssh || hasValue) {
      return reject(kWidevineProtectionInvalid, __func__,
                    "Protection for Widevine scheme should have it's pssh set and value not set.");
    }
  } else if (std::strcmp(scheme, kDefaultProtectionScheme) == 0) {
    // Only this scheme needs a defaultKid; the other branches do not look at that field.
    if (isEmpty(protection->defaultKid) || !hasValue || hasPssh) {
      return reject(
          kDefaultProtectionInvalid, __func__,
          "Default protection scheme should have it's defaultKid and value set and pssh empty.");
    }
  } else if (std::strcmp(scheme, kMarlinScheme) == 0) {
    if (hasValue || hasPssh) {
      return reject(kMarlinProtectionInvalid, __func__,
                    "Protection for Marlin scheme shouldn't have it's value or pssh set.");
    }
  }
  // A scheme that is none of the four also ends here: it needs no more than its schemeIdUri, so an
  // unfamiliar protection does not refuse the manifest.
  return STATUS_SUCCESS;
}

// Checks the durations shared by a whole adaptation set and leaves them as a plain array. The
// count and the timescale are tested first, so a list that fails on them is not decoded.
int32_t processSegmentDurations(MpdSegmentDurations* list) {
  if (list == nullptr)
    return reject(kSegmentDurationsAbsent, __func__, "SegmentDurations is absent.");
  // For an encoded list the reader's end handler derived this count from the length of the text,
  // so text shorter than one item is found empty here.
  if (list->count == 0)
    return reject(kSegmentDurationsEmpty, __func__, "SegmentDurations durations are missing.");
  if (list->timescale == 0) {
    return reject(kSegmentDurationsTimescaleAbsent, __func__,
                  "SegmentDurations timescale is absent.");
  }
  // A list must come in exactly one form. The reader allocates either the text or the array, never
  // both, and decoding adds the array to a list that had only the text.
  if (list->encoded != nullptr) {
    if (list->durations != nullptr) return kDurationsBothForms;
    const int32_t status = mpd::transcodeDurations(list);
    if (status != STATUS_SUCCESS) return status;
  } else if (list->durations == nullptr) {
    return kDurationsNoForm;
  }
  // Runs over given and decoded durations alike, as both are in the array by now. With durations
  // 96000, 0, 96000 it stops at index 1, and the message counts from 0 as well.
  for (uint32_t i = 0; i < list->count; ++i) {
    if (list->durations[i] == 0) {
      return reject(kSegmentDurationZero, __func__, "SegmentDurations duration %d is 0.",
                    static_cast<int>(i));
    }
  }
  return STATUS_SUCCESS;
}

// Checks the list of one representation; its range count is compared with the other
// representations and with the durations later, in processAdaptationSet. The list is not const
// because encoded ranges are decoded into it.
int32_t processSegmentList(MpdSegmentList* list) {
  if (list == nullptr) return reject(kSegmentListAbsent, __func__, "SegmentList is absent.");
  if (list->duration == 0)
    return reject(kSegmentListDurationAbsent, __func__, "SegmentList duration is absent.");
  if (list->timescale == 0)
    return reject(kSegmentListTimescaleAbsent, __func__, "SegmentList timescale is absent.");
  if (list->rangeCount == 0) {
    return reject(kSegmentListRangesAbsent, __func__, "SegmentList Media ranges are absent.");
  }
  // Equal ends count as no range at all: 0-0 is refused, and so is 700-700, while 0-699 passes.
  if (list->initialization.first == list->initialization.last) {
    return reject(kSegmentListInitRangeAbsent, __func__, "SegmentList Init range is missing.");
  }
  if (list->encoded != nullptr) {
    if (list->ranges != nullptr) return kSegmentListBothForms;
    // Decoding is the last step, so its status is the answer for the whole list.
    return mpd::transcodeMediaRanges(list);
  }
  if (list->ranges == nullptr) return kSegmentListNoForm;
  return STATUS_SUCCESS;
}

// Checks that there are entries and that each has its numbers. The repeat count r is not tested,
// since 0 is a normal value for it: the entry then stands for a single segment.
int32_t processSegmentTimeline(const MpdSegmentTimeline* timeline) {
  if (timeline == nullptr)
    return reject(kSegmentTimelineAbsent, __func__, "SegmentTimeline is absent.");
  if (timeline->entryCount == 0 || timeline->entries == nullptr) {
    return reject(kSegmentTimelineEmpty, __func__, "SegmentTimeline count is absent.");
  }
  for (uint32_t i = 0; i < timeline->entryCount; ++i) {
    if (timeline->entries[i].t == 0) {
      return reject(kSegmentTimelineTimeAbsent, __func__, "SegmentTimeline %d time is absent.",
                    static_cast<int>(i));
    }
    // The reader starts an entry without t at the previous t plus (r + 1) * d, so with d at 0 the
    // next entry would start at the same time as this one.
    if (timeline->entries[i].d == 0) {
      return reject(kSegmentTimelineDurationAbsent, __func__,
                    "SegmentTimeline %d duration is absent.", static_cast<int>(i));
    }
  }
  return STATUS_SUCCESS;
}

// Asks for a complete template with a timeline. The template's duration is not read here, so a
// template that gives a duration but no timeline is refused.
int32_t processSegmentTemplate(const MpdSegmentTemplate* segmentTemplate) {
  if (segmentTemplate == nullptr)
    return reject(kSegmentTemplateAbsent, __func__, "SegmentTemplate is absent.");
  if (segmentTemplate->timescale == 0) {
    return reject(kSegmentTemplateTimescaleAbsent, __func__,
                  "SegmentTemplate timescale is absent.");
  }
  if (segmentTemplate->startNumber == 0) {
    return reject(kSegmentTemplateStartNumberAbsent, __func__,
                  "SegmentTemplate start number is absent.");
  }
  if (isEmpty(segmentTemplate->media)) {
    return reject(kSegmentTemplateMediaAbsent, __func__, "SegmentTemplate media is absent.");
  }
  if (isEmpty(segmentTemplate->initialization)) {
    return reject(kSegmentTemplateInitializationAbsent, __func__,
                  "SegmentTemplate initialization is absent.");
  }
  if (segmentTemplate->segmentTimeline == nullptr) {
    return reject(kSegmentTemplateTimelineAbsent, __func__,
                  "SegmentTemplate segment timeline is absent.");
  }
  // The timeline's entries are the last thing checked, and their status is the template's.
  return processSegmentTimeline(segmentTemplate->segmentTimeline);
}

// Checks one representation on its own. Whether it can be addressed at all is left to
// processAdaptationSet, because the template that may stand in for a list belongs to the set.
int32_t processRepresentation(MpdRepresentation* representation) {
  if (representation == nullptr)
    return reject(kRepresentationAbsent, __func__, "Representation is absent.");
  if (isEmpty(representation->id))
    return reject(kRepresentationIdAbsent, __func__, "Representation id is absent.");
  if (isEmpty(representation->codecs)) {
    return reject(kRepresentationCodecsAbsent, __func__, "Representation codecs is absent.");
  }
  // The audio configuration is optional: without one the representation passes, but one that is
  // present must be complete.
  if (representation->audioChannelConfiguration != nullptr) {
    const int32_t status =
        processAudioChannelConfiguration(representation->audioChannelConfiguration);
    if (status != STATUS_SUCCESS) return status;
  }
  if (representation->segmentList != nullptr)
    return processSegmentList(representation->segmentList);
  return STATUS_SUCCESS;
}

// Checks the representations first, then the durations that go with their lists, then the
// protections and last the template. The order decides which code a set with several faults gets,
// and the later steps read representations[0] on the strength of the first loop.
int32_t processAdaptationSet(MpdAdaptationSet* set) {
  if (set == nullptr) return reject(kAdaptationSetAbsent, __func__, "Adaptation set is absent.");
  if (isEmpty(set->mimeType))
    return reject(kAdaptationSetMimeTypeAbsent, __func__, "Adaptation set mimeType is absent.");
  if (set->representationCount == 0) {
    return reject(kAdaptationSetWithoutRepresentations, __func__,
                  "Adaptation set doesn't contain any representations.");
  }
  const uint32_t representationCount = validCount(set->representations, set->representationCount);
  int32_t status = STATUS_SUCCESS;
  for (uint32_t i = 0; i < representationCount; ++i) {
    MpdRepresentation* representation = set->representations[i];
    status = processRepresentation(representation);
    // A success also means that the representation is not null, so it can be read below, and so
    // can representations[0], which passed in the first round.
    if (status != STATUS_SUCCESS) return status;
    // One of the two is enough, and having both is allowed.
    if (representation->segmentList == nullptr && set->segmentTemplate == nullptr) {
      return reject(
          kRepresentationWithoutAddressing, __func__,
          "Representation %d should have either segment list or segment template present.",
          static_cast<int>(i));
    }
    // The first representation decides the addressing mode for the set.
    const MpdSegmentList* firstList = set->representations[0]->segmentList;
    // The first representation is not compared with itself. If it has 120 ranges, a later one with
    // 119 or with no list is refused; if it has no list, later ones are not compared at all.
    if (i > 0 && firstList != nullptr &&
        (representation->segmentList == nullptr ||
         representation->segmentList->rangeCount != firstList->rangeCount)) {
      return reject(
          kRepresentationSegmentListMismatch, __func__,
          "Representation %d should have segment list present and media range count be the same as "
          "other representations.",
          static_cast<int>(i));
    }
  }

  // The loop has shown that the lists of all representations have the same range count, so
  // comparing the durations with the first list covers the others too.
  const MpdSegmentList* firstList = set->representations[0]->segmentList;
  if (firstList != nullptr) {
    if (set->segmentDurations == nullptr) {
      return reject(kAdaptationSetWithoutDurations, __func__,
                    "Adaptation set doesn't contain any segment durations.");
    }
    // Done once for the set, after its representations have passed. The call may decode the
    // durations in place.
    status = processSegmentDurations(set->segmentDurations);
    if (status != STATUS_SUCCESS) return status;
    // Each range needs its own duration: 120 durations with 121 ranges are refused.
    if (set->segmentDurations->count != firstList->rangeCount) {
      return reject(
          kDurationAndRangeCountsDiffer, __func__,
          "Adaptation set contains different number of segment durations and media ranges.");
    }
  } else if (isEmpty(set->segmentTemplate->media)) {
    // Without a first list the loop has made sure that a template exists. Its empty media is
    // answered here with a status of its own, so processSegmentTemplate gives its media code only
    // for sets that use lists.
    return STATUS_MISSING_SEGMENT_MEDIA;
  }

  // A set without protections passes; otherwise the first one that breaks its scheme's rules
  // decides the status.
  for (uint32_t i = 0; i < validCount(set->contentProtections, set->contentProtectionCount); ++i) {
    status = processProtection(set->contentProtections[i]);
    if (status != STATUS_SUCCESS) return status;
  }
  // A template is checked whenever there is one, even if the representations use segment lists, so
  // such a set has to satisfy both.
  if (set->segmentTemplate != nullptr) return processSegmentTemplate(set->segmentTemplate);
  return STATUS_SUCCESS;
}

// A period needs at least one adaptation set, and the first set that fails ends the check of the
// period.
int32_t processPeriod(MpdPeriod* period) {
  if (period == nullptr) return reject(kPeriodAbsent, __func__, "Period is absent.");
  if (period->adaptationSetCount == 0) {
    return reject(kPeriodWithoutAdaptationSets, __func__,
                  "Period doesn't contain any adaptation sets.");
  }
  for (uint32_t i = 0; i < validCount(period->adaptationSets, period->adaptationSetCount); ++i) {
    const int32_t status = processAdaptationSet(period->adaptationSets[i]);
    if (status != STATUS_SUCCESS) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace

// Checks the manifest's own fields before it goes down to the periods, so a missing profile, for
// example, is answered before anything is decoded.
int32_t validateManifestObjectGraph(DashMpd* root) {
  if (root == nullptr) return STATUS_NULL_ARG;
  // The pointer to const protects only this record: the periods are reached through its pointers
  // and can still be changed, which the decoding further down needs.
  const MpdInfo* info = root->mpd;
  if (info == nullptr)
    return reject(kManifestWithoutObjectGraph, __func__, "Manifest has no object graph.");
  if (isEmpty(info->schemaLocation))
    return reject(kSchemaLocationAbsent, __func__, "Schema location is absent.");
  if (isEmpty(info->profiles))
    return reject(kProfilesAbsent, __func__, "Profiles value is absent.");
  if (info->type != 0 && info->type != 1)
    return reject(kMpdTypeInvalid, __func__, "Mpd type is absent.");
  if (info->minBufferTime == 0)
    return reject(kMinBufferTimeAbsent, __func__, "Mpd minBufferTime is absent.");
  if (info->periodCount == 0)
    return reject(kMpdWithoutPeriods, __func__, "Mpd doesn't contain any periods.");
  // Periods are checked in order, so when a later one fails, the lists of the earlier ones stay
  // decoded.
  for (uint32_t i = 0; i < validCount(info->periods, info->periodCount); ++i) {
    const int32_t status = processPeriod(info->periods[i]);
    if (status != STATUS_SUCCESS) return status;
  }
  return STATUS_SUCCESS;
}

}  // namespace plenkor::mpd
