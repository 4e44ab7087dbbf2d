// The key of one numbered audio segment of a downloaded track.
#pragma once

#include "storage/TrackAudioIdentifier.h"

#include <plenkor/PlayerAudioQuality.h>

#include <cstdint>

namespace plenkor {

class TrackURI;

// host "." quality name "." segment number in decimal. The three-word form
// with a numeric last word is what local storage keeps as a file beside the
// database. The number lives only in the key.
class SegmentIdentifier : public TrackAudioIdentifier {
 public:
  SegmentIdentifier(const TrackURI& uri, PlayerAudioQuality quality, uint32_t segmentNumber);
};

}  // namespace plenkor
