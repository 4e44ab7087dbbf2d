#include "storage/SegmentIndexIdentifier.h"

#include "storage/LoadTimeValues.h"

namespace plenkor {

SegmentIndexIdentifier::SegmentIndexIdentifier(const TrackURI& uri, PlayerAudioQuality quality)
    : TrackAudioIdentifier(uri, quality) {
  setKey(getKey() + kKeySeparator + kSegmentIndexKeyWord);
}

}  // namespace plenkor
