// Release of the manifest record tree and of its parts.
#pragma once

#include <plenkor/DashMpd.h>

#include <cstddef>
#include <cstdint>

namespace plenkor::mpd {

// Valid entries of a bounded list; a count beyond the array (possible only in
// a record its owner altered) is held to the array's extent.
template <typename T, size_t N>
uint32_t validCount(T* const (&)[N], uint32_t count) {
  return count < N ? count : static_cast<uint32_t>(N);
}

// Releases the root and everything reachable from it; null is accepted.
int32_t freeDashManifest(DashMpd* root);

// Each releases the record with every record, array and buffer it owns.
void freeMpdInfo(MpdInfo* info);
void freeProgramInformation(MpdProgramInformation* programInformation);
void freePeriod(MpdPeriod* period);
void freeAdaptationSet(MpdAdaptationSet* adaptationSet);
void freeRepresentation(MpdRepresentation* representation);
void freeSegmentTemplate(MpdSegmentTemplate* segmentTemplate);
void freeSegmentTimeline(MpdSegmentTimeline* timeline);
void freeSegmentList(MpdSegmentList* list);
void freeSegmentDurations(MpdSegmentDurations* list);

}  // namespace plenkor::mpd
