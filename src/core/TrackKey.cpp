/*
 * Builds track keys; a default key wraps the empty address.
 */
#include "core/TrackKey.h"

namespace plenkor {

TrackKey::TrackKey() : mTrackURI(TrackURI::empty()) {}

TrackKey::TrackKey(const TrackURI& uri) : mTrackURI(uri) {}

}  // namespace plenkor
