// Registration for the events of an audio session.
#pragma once

#include "platform/audio/AudioResult.h"

namespace plenkor {

class AudioSessionEvents;

class AudioSessionControl {
 public:
  virtual ~AudioSessionControl() = default;

  // The receiver must stay alive until it is unregistered. When unregistering
  // returns, no call to the receiver is running or will start; a receiver
  // must therefore not (un)register from inside one of its calls.
  virtual AudioResult registerAudioSessionNotification(AudioSessionEvents* events) = 0;
  virtual AudioResult unregisterAudioSessionNotification(AudioSessionEvents* events) = 0;
};

}  // namespace plenkor
