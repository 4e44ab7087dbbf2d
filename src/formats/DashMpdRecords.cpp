#include "formats/DashMpdRecords.h"

#include <cstdlib>

#include "formats/DashMpdSegmentUrls.h"

namespace plenkor::mpd {
namespace {

template <typename T, size_t N>
void freeAll(T* const (&records)[N], uint32_t count) {
  for (uint32_t i = 0; i < validCount(records, count); ++i) std::free(records[i]);
}

}  // namespace

void freeSegmentTimeline(MpdSegmentTimeline* timeline) {
  if (timeline == nullptr) return;
  std::free(timeline->entries);
  std::free(timeline);
}

void freeSegmentTemplate(MpdSegmentTemplate* segmentTemplate) {
  if (segmentTemplate == nullptr) return;
  freeSegmentTimeline(segmentTemplate->segmentTimeline);
  std::free(segmentTemplate);
}

void freeSegmentList(MpdSegmentList* list) {
  if (list == nullptr) return;
  std::free(list->encoded);
  std::free(list->ranges);
  releaseUrlArray(list);
  std::free(list);
}

void freeSegmentDurations(MpdSegmentDurations* list) {
  if (list == nullptr) return;
  std::free(list->encoded);
  std::free(list->durations);
  std::free(list);
}

void freeRepresentation(MpdRepresentation* representation) {
  if (representation == nullptr) return;
  std::free(representation->audioChannelConfiguration);
  freeSegmentList(representation->segmentList);
  freeAll(representation->supplementalProperties, representation->supplementalPropertyCount);
  std::free(representation);
}

void freeAdaptationSet(MpdAdaptationSet* adaptationSet) {
  if (adaptationSet == nullptr) return;
  freeAll(adaptationSet->contentProtections, adaptationSet->contentProtectionCount);
  const uint32_t representationCount =
      validCount(adaptationSet->representations, adaptationSet->representationCount);
  for (uint32_t i = 0; i < representationCount; ++i) {
    freeRepresentation(adaptationSet->representations[i]);
  }
  freeSegmentTemplate(adaptationSet->segmentTemplate);
  freeSegmentDurations(adaptationSet->segmentDurations);
  std::free(adaptationSet->inbandEventStream);
  freeAll(adaptationSet->supplementalProperties, adaptationSet->supplementalPropertyCount);
  std::free(adaptationSet);
}

void freePeriod(MpdPeriod* period) {
  if (period == nullptr) return;
  const uint32_t count = validCount(period->adaptationSets, period->adaptationSetCount);
  for (uint32_t i = 0; i < count; ++i) freeAdaptationSet(period->adaptationSets[i]);
  std::free(period);
}

void freeProgramInformation(MpdProgramInformation* programInformation) {
  if (programInformation == nullptr) return;
  freeAll(programInformation->roles, programInformation->roleCount);
  std::free(programInformation);
}

void freeMpdInfo(MpdInfo* info) {
  if (info == nullptr) return;
  const uint32_t count = validCount(info->periods, info->periodCount);
  for (uint32_t i = 0; i < count; ++i) freePeriod(info->periods[i]);
  freeProgramInformation(info->programInformation);
  std::free(info);
}

namespace {

// The URL arrays are the largest blocks of a tree, made last (when the parse
// is over), and those of lists without URLs are never touched. They are
// released before the rest: the long ones, mapped for themselves, are kept
// for the next parse or unmapped (see DashMpdSegmentUrls.h), the others go
// back to the system on their own, and the memory the parse wrote stays
// with the allocator for the next parse instead of going back with them.
void freeUrlArrays(MpdInfo* info) {
  if (info == nullptr) return;
  const uint32_t periods = validCount(info->periods, info->periodCount);
  for (uint32_t p = 0; p < periods; ++p) {
    MpdPeriod* period = info->periods[p];
    if (period == nullptr) continue;
    const uint32_t sets = validCount(period->adaptationSets, period->adaptationSetCount);
    for (uint32_t a = 0; a < sets; ++a) {
      MpdAdaptationSet* set = period->adaptationSets[a];
      if (set == nullptr) continue;
      const uint32_t representations = validCount(set->representations, set->representationCount);
      for (uint32_t r = 0; r < representations; ++r) {
        MpdRepresentation* representation = set->representations[r];
        MpdSegmentList* list = representation != nullptr ? representation->segmentList : nullptr;
        releaseUrlArray(list);
      }
    }
  }
}

}  // namespace

int32_t freeDashManifest(DashMpd* root) {
  if (root == nullptr) return STATUS_SUCCESS;
  freeUrlArrays(root->mpd);
  freeMpdInfo(root->mpd);
  std::free(root);
  return STATUS_SUCCESS;
}

}  // namespace plenkor::mpd
