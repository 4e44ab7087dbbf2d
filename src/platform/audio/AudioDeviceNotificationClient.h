// Receives notifications about the system's audio devices. Calls arrive on a
// thread of the device layer (or the thread of a test hook), never on the
// caller of the enumerator; an implementation must return quickly and must
// not call back into the enumerator.
#pragma once

#include "platform/audio/AudioDeviceTypes.h"

#include <string>

namespace plenkor {

class AudioDeviceNotificationClient {
 public:
  virtual ~AudioDeviceNotificationClient() = default;

  // The default device of a flow and role is now the device with this id
  // (empty when there is none).
  virtual void onDefaultDeviceChanged(AudioDataFlow flow, AudioDeviceRole role,
                                      const std::string& deviceId) = 0;
};

}  // namespace plenkor
