/*
 * Joins host and quality name into the key, but only once requireValid has let the URI pass; URI
 * and quality are kept too.
 */
#include "storage/TrackAudioIdentifier.h"

#include "core/TrackURI.h"
#include "storage/LoadTimeValues.h"
#include "storage/PlayerAudioQualityNames.h"

namespace plenkor {

TrackAudioIdentifier::TrackAudioIdentifier(const TrackURI& uri, PlayerAudioQuality quality)
    : mUri(uri.getURI()), mQuality(static_cast<int32_t>(quality)) {
  requireValid(uri, "TrackAudioIdentifier");
  setKey(uri.getHost() + kKeySeparator + toString(quality));
}

}  // namespace plenkor
