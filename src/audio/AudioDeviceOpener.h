// Opens the default output device for the audio driver: activates its
// client in a mix format the device accepts (the one offered for what is
// played, where the device takes it), initialises it for event-driven
// shared-mode rendering, and gathers the interfaces the driver renders and
// sets the volume through. Nothing here keeps state between openings.
//
// Threads: the driver opens and releases devices on the main thread.
#pragma once

#include "core/Error.h"
#include "decode/AudioDriver.h"
#include "platform/audio/AudioResult.h"
#include "platform/audio/DeviceMixFormat.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace plenkor {

class AudioClient;
class AudioDeviceEnumerator;
class AudioEvent;
class AudioRenderClient;
class AudioSessionControl;
class AudioSessionEvents;
class SimpleAudioVolume;

class AudioDeviceOpener {
 public:
  // The interfaces of one opened device.
  struct Session {
    std::shared_ptr<AudioClient> audioClient;
    std::shared_ptr<AudioRenderClient> renderClient;
    std::shared_ptr<SimpleAudioVolume> volumeControl;
    std::shared_ptr<AudioSessionControl> sessionControl;
    int32_t channelCount = 0;
    AudioDriver::RenderFormat renderFormat;
    DeviceMixFormat mixFormat;
    bool sessionEventsRegistered = false;
    std::string deviceId;
    // Render thread: the device's loss is in the log.
    bool lossReported = false;
  };

  // Opens the enumerator's default render device into `session`, offering
  // it `offered` first; `events` hears the session's notifications and
  // `bufferEvent` is set each time the device wants frames. On success
  // `provider` describes the format the engine fills the device in. A
  // failed opening leaves in `session` what it got, for release.
  static Error open(AudioDeviceEnumerator& enumerator,
                    const std::shared_ptr<AudioEvent>& bufferEvent,
                    const std::optional<DeviceMixFormat>& offered, AudioSessionEvents& events,
                    Session& session, std::shared_ptr<AudioOutputFormatProvider>& provider);
  // Stops `events` hearing the session, and empties it.
  static void release(Session& session, AudioSessionEvents& events);

  // The mix format that plays a source's frames as they are, with nothing
  // converted but planar samples interleaved; none for what no device holds.
  static std::optional<DeviceMixFormat> mixFormatFor(const AudioDriver::AudioFormat& source);

 private:
  static AudioResult negotiateFormat(AudioClient& client, DeviceMixFormat& mixFormat);
};

}  // namespace plenkor
