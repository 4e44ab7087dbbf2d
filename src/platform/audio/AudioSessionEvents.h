// Receives the events of one audio session. Calls may arrive on any thread,
// the render thread included; an implementation must return quickly and must
// not call back into the session.
#pragma once

#include "platform/audio/AudioDeviceTypes.h"

namespace plenkor {

class AudioSessionEvents {
 public:
  virtual ~AudioSessionEvents() = default;

  // The session's volume or mute changed; context is who changed it (null
  // when the change came without one).
  virtual void onSimpleVolumeChanged(float volume, bool muted,
                                     const AudioEventContext* context) = 0;

  // The session ended; its client no longer plays.
  virtual void onSessionDisconnected(AudioSessionDisconnectReason reason) = 0;
};

}  // namespace plenkor
