/*
 * Acts as friend on the private state of a VirtualAudioSystem. Devices, formats and armed failures
 * change under mMutex; listeners and streams are called only after that lock is released, since
 * they may call back into the system. Streams are reached through liveStreams(), which first takes
 * strong references to those still alive. An armed failure takes effect later, when the system's
 * takeFailure() is asked for the same name. Released frames and WAV files are read under their own
 * mutexes.
 */
#include "platform/audio/VirtualAudioControl.h"

#include "platform/audio/AudioSession.h"
#include "platform/audio/VirtualAudioClient.h"
#include "platform/audio/VirtualAudioSystem.h"
#include "platform/audio/WavFileWriter.h"

#include <utility>

namespace plenkor {
namespace {

constexpr AudioDeviceRole kAllRoles[] = {AudioDeviceRole::kConsole, AudioDeviceRole::kMultimedia,
                                         AudioDeviceRole::kCommunications};

}  // namespace

// mSystem refers into the object that mOwner keeps alive, so mOwner must be declared first and the
// system must not be null.
VirtualAudioControl::VirtualAudioControl(std::shared_ptr<VirtualAudioSystem> system)
    : mOwner(std::move(system)), mSystem(*mOwner) {}

void VirtualAudioControl::setDefaultDevice(const std::string& deviceId) {
  {
    MutexLock lock(mSystem.mMutex);
    // emplace leaves a known device's format alone; only a new id gets mNewDeviceFormat.
    mSystem.mDevices.emplace(deviceId, mSystem.mNewDeviceFormat);
    mSystem.mDefaultId = deviceId;
  }
  // Called outside the lock: a listener that asks for the new default endpoint takes mMutex
  // itself.
  notifyAllRoles(deviceId);
}

void VirtualAudioControl::notifyDefaultDeviceChanged(AudioDataFlow flow, AudioDeviceRole role) {
  const std::string id = defaultDeviceId();
  mSystem.mNotificationClients.forEach([&](AudioDeviceNotificationClient& client) {
    client.onDefaultDeviceChanged(flow, role, id);
  });
}

void VirtualAudioControl::removeDefaultDevice() {
  {
    MutexLock lock(mSystem.mMutex);
    mSystem.mDevices.erase(mSystem.mDefaultId);
    // An empty id means that there is no default device: getDefaultAudioEndpoint() then answers
    // ENODEV. Open streams are not touched here.
    mSystem.mDefaultId.clear();
  }
  notifyAllRoles(std::string());
}

void VirtualAudioControl::notifyAllRoles(const std::string& deviceId) {
  for (AudioDeviceRole role : kAllRoles) {
    // The roles form the outer loop, so every client hears of one role before any hears of the
    // next.
    mSystem.mNotificationClients.forEach([&](AudioDeviceNotificationClient& client) {
      client.onDefaultDeviceChanged(AudioDataFlow::kRender, role, deviceId);
    });
  }
}

void VirtualAudioControl::setMixFormat(const DeviceMixFormat& format) {
  MutexLock lock(mSystem.mMutex);
  mSystem.mNewDeviceFormat = format;
  // Without a default device only the format for later devices changes; indexing with the empty id
  // would create a nameless device.
  if (!mSystem.mDefaultId.empty()) mSystem.mDevices[mSystem.mDefaultId] = format;
}

std::vector<std::shared_ptr<VirtualAudioClient>> VirtualAudioControl::liveStreams() const {
  std::vector<std::shared_ptr<VirtualAudioClient>> streams;
  MutexLock lock(mSystem.mMutex);
  for (const auto& weak : mSystem.mStreams) {
    // Streams already destroyed give null and are skipped; their entries stay until addStream()
    // prunes them.
    if (auto stream = weak.lock()) streams.push_back(std::move(stream));
  }
  return streams;
}

void VirtualAudioControl::disconnect(AudioSessionDisconnectReason reason) {
  for (const auto& stream : liveStreams()) {
    // Invalidated before the session reports the disconnect, so that a listener reacting to it
    // finds the stream already unusable.
    if (reason == AudioSessionDisconnectReason::kDeviceRemoval) stream->invalidate();
    stream->session()->disconnect(reason);
  }
}

void VirtualAudioControl::invalidate() {
  for (const auto& stream : liveStreams()) stream->invalidate();
}

void VirtualAudioControl::failCall(const std::string& operation, AudioResult result, int times) {
  MutexLock lock(mSystem.mMutex);
  // Zero or fewer disarms the operation. Otherwise the new entry replaces the old one: arming
  // "start" with 2 and then with 1 leaves one failure, not three.
  if (times <= 0) {
    mSystem.mFailures.erase(operation);
  } else {
    mSystem.mFailures[operation] = VirtualAudioSystem::Failure{result, times};
  }
  // Updated under mMutex together with the map, because takeFailure() reads the flag without the
  // lock and skips the map when it is false.
  mSystem.mFailuresArmed.store(!mSystem.mFailures.empty(), std::memory_order_release);
}

void VirtualAudioControl::changeVolumeFromOutside(float level) {
  for (const auto& stream : liveStreams()) stream->session()->changeVolumeFromOutside(level);
}

uint64_t VirtualAudioControl::releasedFrames() const {
  MutexLock lock(mSystem.mReleasedMutex);
  return mSystem.mReleasedFrames;
}

bool VirtualAudioControl::waitForReleasedFrames(uint64_t frames,
                                                std::chrono::milliseconds timeout) const {
  MutexLock lock(mSystem.mReleasedMutex);
  // The total runs from the system's creation, so earlier releases count: with 480 frames
  // released, waiting for 480 more means asking for 960.
  return mSystem.mReleasedChanged.waitFor(
      mSystem.mReleasedMutex, timeout,
      [&]() PLENKOR_REQUIRES(mSystem.mReleasedMutex) { return mSystem.mReleasedFrames >= frames; });
}

size_t VirtualAudioControl::openStreamCount() const { return liveStreams().size(); }

size_t VirtualAudioControl::startedStreamCount() const {
  size_t started = 0;
  for (const auto& stream : liveStreams()) started += stream->isStarted() ? 1 : 0;
  return started;
}

std::string VirtualAudioControl::defaultDeviceId() const {
  MutexLock lock(mSystem.mMutex);
  return mSystem.mDefaultId;
}

std::vector<float> VirtualAudioControl::sessionVolumes() const {
  std::vector<float> volumes;
  for (const auto& stream : liveStreams()) {
    float level = 0;
    // An entry is added whatever this call returns, so positions match those of liveStreams().
    stream->session()->getMasterVolume(level);
    volumes.push_back(level);
  }
  return volumes;
}

std::vector<std::string> VirtualAudioControl::wavFiles() const {
  MutexLock lock(mSystem.mWavMutex);
  int error = 0;
  // Brings the current file's header up to date before its path is handed out; there is no writer
  // until a first block has been released.
  if (mSystem.mWavWriter) mSystem.mWavWriter->flush(error);
  return mSystem.mWavFiles;
}

}  // namespace plenkor
