// The key of a downloaded track's segmentIndex part at one quality.
#pragma once

#include "storage/TrackAudioIdentifier.h"

#include <plenkor/PlayerAudioQuality.h>

namespace plenkor {

class TrackURI;

// host "." quality name "." "segmentIndex".
class SegmentIndexIdentifier : public TrackAudioIdentifier {
 public:
  SegmentIndexIdentifier(const TrackURI& uri, PlayerAudioQuality quality);
};

}  // namespace plenkor
