// One ALSA playback device, named when the enumerator is made, as the
// default render device. ALSA tells nothing about devices coming and going:
// when a stream finds its device gone (its session ends with a device
// removal), the enumerator tries the device again with a back-off and, once
// it opens, announces it to the registered receivers as the new default
// device of every role, the road a default-device change takes.
#pragma once

#include "platform/audio/AudioDeviceEnumerator.h"
#include "platform/audio/AudioDeviceNotificationClient.h"
#include "platform/audio/AudioListenerList.h"

#include <functional>
#include <memory>
#include <string>

namespace plenkor {

class AudioDeviceClock;
class AudioDeviceReturnWatch;

class AlsaAudioEnumerator : public AudioDeviceEnumerator {
 public:
  // Whether the device opens now; canOpen unless a test puts another in.
  using Probe = std::function<bool(const std::string& deviceName)>;

  // The watch for a lost device runs on `clock` (real time when empty) and
  // asks `probe` (canOpen when empty).
  explicit AlsaAudioEnumerator(std::string deviceName, std::shared_ptr<AudioDeviceClock> clock = {},
                               Probe probe = {});
  ~AlsaAudioEnumerator() override;

  AudioResult getDefaultAudioEndpoint(AudioDataFlow flow, AudioDeviceRole role,
                                      std::shared_ptr<AudioEndpoint>& endpoint) override;
  AudioResult registerEndpointNotificationCallback(AudioDeviceNotificationClient* client) override;
  AudioResult unregisterEndpointNotificationCallback(
      AudioDeviceNotificationClient* client) override;

  // A stream of the device found it gone: the watch for its return starts.
  void onDeviceLost();
  bool isWatchingForReturn() const;

  // True when the named device opens for playback with a usable format.
  static bool canOpen(const std::string& deviceName);

 private:
  void announceReturn();

  std::string mDeviceName;
  AudioListenerList<AudioDeviceNotificationClient> mClients;
  // Last, so that its thread ends before the receivers' list goes.
  std::shared_ptr<AudioDeviceReturnWatch> mWatch;
};

}  // namespace plenkor
