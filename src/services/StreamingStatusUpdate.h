// What the audio pipeline reports to the locator service about one stream.
#pragma once

#include "core/URI.h"

#include <cstdint>
#include <string>

namespace plenkor {

struct StreamingStatusUpdate {
  enum Status : int32_t { kPlay = 0, kPause = 1, kStop = 2 };

  // "PLAY", "PAUSE", "STOP"; empty for any other value.
  static std::string statusText(int32_t status) {
    switch (status) {
      case kPlay:
        return "PLAY";
      case kPause:
        return "PAUSE";
      case kStop:
        return "STOP";
      default:
        return std::string();
    }
  }

  URI uri;
  // 0 play, 1 pause, 2 stop.
  int32_t status = kPlay;
  // ms into the current track.
  int64_t currentPlayTimeMs = 0;
  // ms; 0 for a live track or when no track is current.
  int64_t contentDurationMs = 0;
};

}  // namespace plenkor
