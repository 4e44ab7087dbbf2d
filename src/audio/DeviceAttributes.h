// The output device's capability and the current track's audio attributes
// told with it: keeps the capability of the last output format applied to a
// track, and publishes "AudioPipeline.AudioAttributesChangedMidPlayback" for
// the current track when the capability changes or the track's attributes
// do.
//
// Threads: the main pool only.
#pragma once

#include "core/TrackKey.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/DeviceCapability.h>

#include <functional>
#include <optional>

namespace plenkor {

class AnyArgs;
class TrackHandOff;

class DeviceAttributes {
 public:
  // refreshSnapshot runs when a change is over, and also before the
  // attributes are published, so that a host that queries on hearing them
  // reads the new capability.
  DeviceAttributes(const TrackHandOff& handOff, std::function<void()> refreshSnapshot);

  DeviceAttributes(const DeviceAttributes&) = delete;
  DeviceAttributes& operator=(const DeviceAttributes&) = delete;

  // The capability of an output format applied to a track; only a change
  // is logged and published.
  void update(const DeviceCapability& capability);
  // Broker handler of "Track.AudioAttributesChanged".
  void onTrackAudioAttributesChanged(const AnyArgs& values);

  // Empty until the first output format is applied.
  const std::optional<DeviceCapability>& capability() const { return mDeviceCapability; }

 private:
  // Publishes the attributes with the capability when they are the current
  // track's.
  void publishForCurrentTrack(AudioAttributes attributes, const TrackKey& key);

  const TrackHandOff& mHandOff;
  std::function<void()> mRefreshSnapshot;
  std::optional<DeviceCapability> mDeviceCapability;
};

}  // namespace plenkor
