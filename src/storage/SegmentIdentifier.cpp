#include "storage/SegmentIdentifier.h"

#include "storage/LoadTimeValues.h"

#include <string>

namespace plenkor {

SegmentIdentifier::SegmentIdentifier(const TrackURI& uri, PlayerAudioQuality quality,
                                     uint32_t segmentNumber)
    : TrackAudioIdentifier(uri, quality) {
  setKey(getKey() + kKeySeparator + std::to_string(segmentNumber));
}

}  // namespace plenkor
