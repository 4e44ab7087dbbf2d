// The audio of the current track, as the engine reports it to the host.
#pragma once

#include <plenkor/DeviceCapability.h>
#include <plenkor/Export.h>
#include <plenkor/PlayerAudioQuality.h>

#include <cstdint>

namespace plenkor {

struct AudioAttributes {
  // What is being played.
  PlayerAudioQuality audioQuality = PlayerAudioQuality::Unknown;
  int32_t bitrate = 0;
  uint16_t bitDepth = 0;
  int32_t sampleRate = 0;  // Hz
  // The best the track offers.
  uint16_t bestAvailableBitDepth = 0;
  int32_t bestAvailableSampleRate = 0;  // Hz
  PlayerAudioQuality bestAvailableAudioQuality = PlayerAudioQuality::Unknown;
  // The output device at the time.
  DeviceCapability deviceCapability;
  // The track plays from a download.
  bool downloadedTrack = false;
};

// Every field, in declaration order; the device capability by its own
// operator.
PLENKOR_EXPORT bool operator==(const AudioAttributes& lhs, const AudioAttributes& rhs);
PLENKOR_EXPORT bool operator!=(const AudioAttributes& lhs, const AudioAttributes& rhs);

}  // namespace plenkor
