// The system's audio devices: which one is the default, and notifications
// when that changes.
#pragma once

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/AudioResult.h"

#include <memory>

namespace plenkor {

class AudioDeviceNotificationClient;
class AudioEndpoint;

class AudioDeviceEnumerator {
 public:
  virtual ~AudioDeviceEnumerator() = default;

  // Fails with the "no such device" result when there is no default device.
  virtual AudioResult getDefaultAudioEndpoint(AudioDataFlow flow, AudioDeviceRole role,
                                              std::shared_ptr<AudioEndpoint>& endpoint) = 0;

  // The receiver must stay alive until it is unregistered. When unregistering
  // returns, no call to the receiver is running or will start; a receiver
  // must therefore not (un)register from inside one of its calls.
  virtual AudioResult registerEndpointNotificationCallback(
      AudioDeviceNotificationClient* client) = 0;
  virtual AudioResult unregisterEndpointNotificationCallback(
      AudioDeviceNotificationClient* client) = 0;
};

}  // namespace plenkor
