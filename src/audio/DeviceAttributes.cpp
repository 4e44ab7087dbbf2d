// The device capability folded into the current track's audio attributes.
#include "audio/DeviceAttributes.h"

#include "audio/AudioPipelineEvents.h"
#include "audio/ScopedRefresh.h"
#include "audio/TrackHandOff.h"
#include "core/AnyArgs.h"
#include "core/Dispatcher.h"
#include "core/Log.h"
#include "core/ThreadCheck.h"
#include "tracks/TrackEvents.h"

#include <utility>

namespace plenkor {

DeviceAttributes::DeviceAttributes(const TrackHandOff& handOff,
                                   std::function<void()> refreshSnapshot)
    : mHandOff(handOff), mRefreshSnapshot(std::move(refreshSnapshot)) {}

// Every path through here works on the capability kept from the last call, so a repeat of the same
// values ends at the comparison. The first call gets past it whatever it brings, since the
// optional is still empty.
void DeviceAttributes::update(const DeviceCapability& capability) {
  ScopedRefresh refresh(mRefreshSnapshot);
  if (mDeviceCapability && *mDeviceCapability == capability) return;
  ENGINE_LOG(info) << "Device capability updated: maxBitDepth: " << capability.maxBitDepth
                   << ", maxSampleRate: " << capability.maxSampleRate
                   << ", supportsUHD: " << (capability.supportsUHD ? "true" : "false");
  // Stored before the snapshot and the publish below, because publishForCurrentTrack takes the
  // capability from this member and not from the argument.
  mDeviceCapability = capability;
  // A host that queries the capability on hearing the change must read the new one.
  mRefreshSnapshot();
  publishForCurrentTrack(mHandOff.currentAudioAttributes(), TrackKey(mHandOff.currentTrackUri()));
}

void DeviceAttributes::onTrackAudioAttributesChanged(const AnyArgs& values) {
  PLENKOR_ASSERT_THREAD(
      Dispatcher::kMainThread,
      "accessing the current track's track key needs to happen on the main thread");
  ScopedRefresh refresh(mRefreshSnapshot);
  const auto [attributes, key] = TrackAudioAttributesChangedEvent::read(values);
  publishForCurrentTrack(attributes, key);
}

// The attributes come by value, so the capability is written into a copy and the caller's own stay
// as they were.
void DeviceAttributes::publishForCurrentTrack(AudioAttributes attributes, const TrackKey& key) {
  // Attributes can arrive for a track that is not the current one; a differing sequence id drops
  // them without an event.
  if (key.getSequenceId() != mHandOff.currentTrackUri().getSequenceId()) return;
  if (mDeviceCapability) {
    attributes.deviceCapability = *mDeviceCapability;
  } else {
    ENGINE_LOG(warning) << "Unable to detect device capability. Returning default.";
    // The default goes into this one event only; the member stays empty.
    attributes.deviceCapability = DeviceCapability();
  }
  AudioPipelineAudioAttributesChangedMidPlaybackEvent::publish(attributes);
}

}  // namespace plenkor
