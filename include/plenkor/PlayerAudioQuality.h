// The audio quality of a track, as the engine reports and stores it.
#pragma once

#include <cstdint>

namespace plenkor {

// The values are fixed: they cross the player interface and name stored
// downloads. Each has one fixed name (see engine/PlayerAudioQualityName.h).
enum class PlayerAudioQuality : int32_t {
  Unknown = 0,
  Low = 1,
  Medium = 2,
  High = 3,
  HD44 = 4,
  HD48 = 5,
  HD96 = 6,
  HD192 = 7,
  UHD44 = 8,
  UHD48 = 9,
  UHD96 = 10,
  UHD192 = 11,
};

}  // namespace plenkor
