/*
 * Hands out a render endpoint for one named ALSA device and tells registered clients when that
 * device can be opened again. A stream's loss callback and each successful activation both report
 * to a shared return watch, which is given a probe to try the device and a callback that announces
 * its return. Endpoints reach the watch through weak pointers, so they may outlive the enumerator.
 */
#include "platform/audio/AlsaAudioEnumerator.h"

#include "core/Log.h"
#include "platform/audio/AlsaAudioClient.h"
#include "platform/audio/AudioDeviceReturnWatch.h"
#include "platform/audio/AudioEndpoint.h"
#include "platform/audio/SteadyAudioDeviceClock.h"

#include <cerrno>

namespace plenkor {
namespace {

constexpr AudioDeviceRole kAllRoles[] = {AudioDeviceRole::kConsole, AudioDeviceRole::kMultimedia,
                                         AudioDeviceRole::kCommunications};

class AlsaAudioEndpoint : public AudioEndpoint {
 public:
  AlsaAudioEndpoint(std::string deviceName, std::function<void()> onLost,
                    std::function<void()> onOpened)
      : mDeviceName(std::move(deviceName)),
        mOnLost(std::move(onLost)),
        mOnOpened(std::move(onOpened)) {}

  // Must match the id built in announceReturn, so that clients can pair the two: "hw:0" gives
  // "alsa:hw:0" in both.
  std::string getId() const override { return "alsa:" + mDeviceName; }

  AudioResult activate(std::shared_ptr<AudioClient>& client) override {
    std::shared_ptr<AlsaAudioClient> stream;
    const AudioResult result = AlsaAudioClient::open(mDeviceName, stream, mOnLost);
    if (audio_result::succeeded(result)) {
      // Assigned only on success; after a failed open the caller's pointer keeps its old value.
      client = std::move(stream);
      mOnOpened();
    }
    return result;
  }

 private:
  std::string mDeviceName;
  std::function<void()> mOnLost;
  std::function<void()> mOnOpened;
};

}  // namespace

AlsaAudioEnumerator::AlsaAudioEnumerator(std::string deviceName,
                                         std::shared_ptr<AudioDeviceClock> clock, Probe probe)
    : mDeviceName(std::move(deviceName)) {
  if (!clock) clock = std::make_shared<SteadyAudioDeviceClock>();
  if (!probe) probe = &AlsaAudioEnumerator::canOpen;
  // The probe gets its own copy of the name and needs nothing from the enumerator, while the
  // return callback captures this.
  mWatch =
      std::make_shared<AudioDeviceReturnWatch>([probe, name = mDeviceName] { return probe(name); },
                                               [this] { announceReturn(); }, std::move(clock));
}

// Drops the watch before any member is destroyed, since its callback uses mClients and
// mDeviceName.
AlsaAudioEnumerator::~AlsaAudioEnumerator() { mWatch.reset(); }

// Succeeds without opening the device, so a missing one shows up only in activate. The role is
// ignored; a flow other than render gives ENODEV and leaves the endpoint untouched.
AudioResult AlsaAudioEnumerator::getDefaultAudioEndpoint(AudioDataFlow flow, AudioDeviceRole,
                                                         std::shared_ptr<AudioEndpoint>& endpoint) {
  if (flow != AudioDataFlow::kRender) return audio_result::fromErrno(ENODEV);
  std::weak_ptr<AudioDeviceReturnWatch> watch = mWatch;
  endpoint = std::make_shared<AlsaAudioEndpoint>(
      mDeviceName,
      [watch] {
        if (auto alive = watch.lock()) alive->deviceLost();
      },
      [watch] {
        if (auto alive = watch.lock()) alive->deviceBack();
      });
  return audio_result::kOk;
}

AudioResult AlsaAudioEnumerator::registerEndpointNotificationCallback(
    AudioDeviceNotificationClient* client) {
  return mClients.add(client);
}

AudioResult AlsaAudioEnumerator::unregisterEndpointNotificationCallback(
    AudioDeviceNotificationClient* client) {
  return mClients.remove(client);
}

void AlsaAudioEnumerator::onDeviceLost() { mWatch->deviceLost(); }

bool AlsaAudioEnumerator::isWatchingForReturn() const { return mWatch->isWatching(); }

void AlsaAudioEnumerator::announceReturn() {
  ENGINE_LOG(info) << "ALSA device " << mDeviceName << " opens again";
  const std::string id = "alsa:" + mDeviceName;
  // One notification per role, with roles in the outer loop: the pass over the clients for one
  // role ends before the next begins.
  for (AudioDeviceRole role : kAllRoles) {
    mClients.forEach([&](AudioDeviceNotificationClient& client) {
      client.onDefaultDeviceChanged(AudioDataFlow::kRender, role, id);
    });
  }
}

// Tests by really opening the device. No loss callback is passed, so a probe's stream never
// reports to the watch, and the stream is let go on return.
bool AlsaAudioEnumerator::canOpen(const std::string& deviceName) {
  std::shared_ptr<AlsaAudioClient> stream;
  return audio_result::succeeded(AlsaAudioClient::open(deviceName, stream));
}

}  // namespace plenkor
