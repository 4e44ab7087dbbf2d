// One ALSA playback device, named when the enumerator is made, as the
// default render device. ALSA tells nothing about default-device changes, so
// registered receivers are kept but never called; a device that disappears
// ends its streams' sessions instead.
#pragma once

#include "platform/audio/AudioDeviceEnumerator.h"
#include "platform/audio/AudioDeviceNotificationClient.h"
#include "platform/audio/AudioListenerList.h"

#include <string>

namespace plenkor {

class AlsaAudioEnumerator : public AudioDeviceEnumerator {
 public:
  explicit AlsaAudioEnumerator(std::string deviceName);

  AudioResult getDefaultAudioEndpoint(AudioDataFlow flow, AudioDeviceRole role,
                                      std::shared_ptr<AudioEndpoint>& endpoint) override;
  AudioResult registerEndpointNotificationCallback(AudioDeviceNotificationClient* client) override;
  AudioResult unregisterEndpointNotificationCallback(AudioDeviceNotificationClient* client) override;

  // True when the named device opens for playback with a usable format.
  static bool canOpen(const std::string& deviceName);

 private:
  std::string mDeviceName;
  AudioListenerList<AudioDeviceNotificationClient> mClients;
};

}  // namespace plenkor
