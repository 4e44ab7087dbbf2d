#include "platform/audio/AlsaAudioEnumerator.h"

#include "platform/audio/AlsaAudioClient.h"
#include "platform/audio/AudioEndpoint.h"

#include <cerrno>

namespace plenkor {
namespace {

class AlsaAudioEndpoint : public AudioEndpoint {
 public:
  explicit AlsaAudioEndpoint(std::string deviceName) : mDeviceName(std::move(deviceName)) {}

  std::string getId() const override { return "alsa:" + mDeviceName; }

  AudioResult activate(std::shared_ptr<AudioClient>& client) override {
    std::shared_ptr<AlsaAudioClient> stream;
    const AudioResult result = AlsaAudioClient::open(mDeviceName, stream);
    if (audio_result::succeeded(result)) client = std::move(stream);
    return result;
  }

 private:
  std::string mDeviceName;
};

}  // namespace

AlsaAudioEnumerator::AlsaAudioEnumerator(std::string deviceName) : mDeviceName(std::move(deviceName)) {}

AudioResult AlsaAudioEnumerator::getDefaultAudioEndpoint(AudioDataFlow flow, AudioDeviceRole,
                                                         std::shared_ptr<AudioEndpoint>& endpoint) {
  if (flow != AudioDataFlow::kRender) return audio_result::fromErrno(ENODEV);
  endpoint = std::make_shared<AlsaAudioEndpoint>(mDeviceName);
  return audio_result::kOk;
}

AudioResult AlsaAudioEnumerator::registerEndpointNotificationCallback(AudioDeviceNotificationClient* client) {
  return mClients.add(client);
}

AudioResult AlsaAudioEnumerator::unregisterEndpointNotificationCallback(AudioDeviceNotificationClient* client) {
  return mClients.remove(client);
}

bool AlsaAudioEnumerator::canOpen(const std::string& deviceName) {
  std::shared_ptr<AlsaAudioClient> stream;
  return audio_result::succeeded(AlsaAudioClient::open(deviceName, stream));
}

}  // namespace plenkor
