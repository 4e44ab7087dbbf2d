// The Broker events of the audio driver.
#pragma once

#include "core/EventDefinition.h"
#include "core/EventNames.h"

#include <string>

namespace plenkor {

// The driver re-opened the device and its output format changed; no values.
using AudioFormatChangedEvent = EventDefinition<EventNames::kAudioDriverAudioFormatChanged>;
// The output volume changed: the new volume.
using AudioVolumeChangedEvent = EventDefinition<EventNames::kAudioDriverAudioVolumeChanged, double>;
// The output device was lost while playing and did not come back within
// "zarnel.audioDriver.deviceReturnTimeoutMS": the output's name.
using AudioDeviceLostEvent = EventDefinition<EventNames::kAudioDriverAudioDeviceLost, std::string>;
// The audio session was interrupted (true) or given back (false). No driver
// of this platform publishes it; the engine still handles it.
using AudioSessionInterruptedEvent =
    EventDefinition<EventNames::kAudioDriverAudioSessionInterrupted, bool>;

}  // namespace plenkor
