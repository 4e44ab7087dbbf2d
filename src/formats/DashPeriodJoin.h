// The Periods of an on-demand MPD played one after another as one track.
// Each period is translated on its own (over its own length); the joined
// track keeps the first period's representations and plays every later
// period's fragments after them, in order, shifted to the period's start.
//
// Periods join where each offers as many representations as the first. A
// representation that continues the one before it from the same
// initialisation segment is one piece of audio with it; one with an
// initialisation segment of its own starts its audio afresh (another
// encode, perhaps another format): its fragments name that segment
// (FragmentLocator::initialization), which the representation lists among
// its later ones, and are decoded by a decoder of their own, on the track's
// timeline. A Period protected by a key of its own keeps it: its fragments
// name it, and the representation lists it among its later keys, whose
// licences are asked for with the first's. What cannot play on so (a segment index read after the
// manifest, a new encode in a file addressed by byte ranges) is refused
// with its reason.
#pragma once

#include "formats/DASHManifest.h"
#include "formats/DashSegmentLayout.h"

#include <cstdint>
#include <vector>

namespace plenkor {

struct DashPeriodSpan {
  uint64_t startMs = 0;
  uint64_t durationMs = 0;
};

// Each period's start and length: as written, else the start where the one
// before it ends and the length up to the next start (the last's up to the
// presentation's end). Throws std::runtime_error naming a period that has
// neither, or one that would not play for a millisecond.
std::vector<DashPeriodSpan> periodSpans(const std::vector<DashPeriodLayout>& periods,
                                        uint64_t presentationDurationMs);

// The periods' streams (the translation of each, in order) as one list.
// Throws std::runtime_error naming why they cannot be joined.
DASHManifest::Representations joinPeriods(const std::vector<DASHManifest::Representations>& periods,
                                          const std::vector<DashPeriodSpan>& spans);

}  // namespace plenkor
