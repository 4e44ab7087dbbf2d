/*
 * Extends the key built by the base class for track and quality with the init segment's key word.
 */
#include "storage/InitSegmentIdentifier.h"

#include "storage/LoadTimeValues.h"

namespace plenkor {

InitSegmentIdentifier::InitSegmentIdentifier(const TrackURI& uri, PlayerAudioQuality quality)
    : TrackAudioIdentifier(uri, quality) {
  setKey(getKey() + kKeySeparator + kInitSegmentKeyWord);
}

}  // namespace plenkor
