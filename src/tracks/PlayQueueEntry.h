// One element of the play queue: a track request and the Track built for it.
#pragma once

#include "tracks/Track.h"

#include <plenkor/SequenceEntry.h>

#include <utility>

namespace plenkor {

struct PlayQueueEntry {
  explicit PlayQueueEntry(SequenceEntry sequenceEntry) : entry(std::move(sequenceEntry)) {}

  SequenceEntry entry;
  // Empty until the queue has built the entry's Track.
  Track::Ptr track;
};

}  // namespace plenkor
