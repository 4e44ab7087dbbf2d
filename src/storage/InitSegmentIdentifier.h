// The key of a downloaded track's initSegment part at one quality.
#pragma once

#include "storage/TrackAudioIdentifier.h"

#include <plenkor/PlayerAudioQuality.h>

namespace plenkor {

class TrackURI;

// host "." quality name "." "initSegment".
class InitSegmentIdentifier : public TrackAudioIdentifier {
 public:
  InitSegmentIdentifier(const TrackURI& uri, PlayerAudioQuality quality);
};

}  // namespace plenkor
