// The process-wide front of the stores of downloaded tracks.
//
// Only the queries the playback metrics need so far; the stores themselves
// come with the download store manager. Until then the front is never
// initialised and answers as an uninitialised front does.
#pragma once

#include "core/TrackURI.h"

#include <plenkor/PlayerAudioQuality.h>

namespace plenkor {

class DownloadStorage {
 public:
  static bool isInitialized();
  // Whether the quick-play store holds the track's completed entry; false,
  // after a log line, when the front is not initialised.
  static bool isTrackInQuickplayStore(const TrackURI& uri, PlayerAudioQuality quality);
  // The best quality at which the track is stored; Unknown (0) when none or
  // when the front is not initialised.
  static PlayerAudioQuality getTrackQuality(const URI& uri);
  // Whether a downloaded copy of the track is stored (at that quality, or at
  // any with Unknown); false when the front is not initialised.
  static bool findTrack(const URI& uri, PlayerAudioQuality quality);
};

}  // namespace plenkor
