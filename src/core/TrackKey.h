// The identity of a track in the pipeline's callbacks, signals and events.
#pragma once

#include "core/TrackURI.h"

#include <cstdint>

namespace plenkor {

// A copy of the track's URI with its play-queue number. Keys are equal when
// their numbers are; the empty key reports 0.
class TrackKey {
 public:
  TrackKey();
  explicit TrackKey(const TrackURI& uri);

  const TrackURI& getTrackURI() const { return mTrackURI; }
  int32_t getSequenceId() const { return mTrackURI.getSequenceId(); }

  bool operator==(const TrackKey& other) const { return mTrackURI == other.mTrackURI; }
  bool operator!=(const TrackKey& other) const { return mTrackURI != other.mTrackURI; }

 private:
  TrackURI mTrackURI;
};

}  // namespace plenkor
