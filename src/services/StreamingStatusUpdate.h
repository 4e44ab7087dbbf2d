// What the audio pipeline reports to the locator service about one stream.
#pragma once

#include "core/URI.h"

#include <cstdint>

namespace plenkor {

struct StreamingStatusUpdate {
  enum Status : int32_t { kPlay = 0, kPause = 1, kStop = 2 };

  URI uri;
  // 0 play, 1 pause, 2 stop; written as "PLAY", "PAUSE", "STOP".
  int32_t status = kPlay;
  // ms into the current track.
  int64_t currentPlayTimeMs = 0;
  // ms; 0 for a live track or when no track is current.
  int64_t contentDurationMs = 0;
};

}  // namespace plenkor
