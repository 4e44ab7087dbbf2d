// What play, enqueue and prebuffer answer: whether the request was accepted
// and the play-queue entry the engine gave each track.
#pragma once

#include <plenkor/EngineError.h>
#include <plenkor/SequenceEntry.h>

#include <vector>

namespace plenkor {

struct TrackListResult {
  // kNoError when the request was accepted (posted, or kept until the
  // customer's home data arrives).
  EngineError error;
  // One entry per given track, in the given order; empty whenever `error` is
  // not kNoError.
  std::vector<SequenceEntry> entries;
};

}  // namespace plenkor
