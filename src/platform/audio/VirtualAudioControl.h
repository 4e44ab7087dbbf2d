// What the user and the operating system do to the simulated devices of one
// VirtualAudioSystem, and what can be seen of them from outside: change the
// default device or its mix format, disconnect or invalidate the streams,
// fail a named call, change the volume in the system's mixer; count what
// the devices played and name the files they wrote. The system itself only
// plays; whoever stands in for the user or the system holds one of these.
#pragma once

#include "platform/audio/AudioDeviceTypes.h"
#include "platform/audio/AudioResult.h"
#include "platform/audio/DeviceMixFormat.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace plenkor {

class VirtualAudioClient;
class VirtualAudioSystem;

class VirtualAudioControl {
 public:
  explicit VirtualAudioControl(std::shared_ptr<VirtualAudioSystem> system);

  // --- What the user and the operating system do ---
  // Makes the device the default render device (creating it, in the current
  // mix format, when it is new) and notifies every role.
  void setDefaultDevice(const std::string& deviceId);
  // Notifies one flow and role that the default changed, without a change.
  void notifyDefaultDeviceChanged(AudioDataFlow flow, AudioDeviceRole role);
  // The default device no longer exists; the roles are notified with no id.
  void removeDefaultDevice();
  // The mix format of the default device (and of devices made from now on);
  // streams opened from now on use it.
  void setMixFormat(const DeviceMixFormat& format);
  // Every open session hears of its end; a device removal also invalidates
  // the streams.
  void disconnect(AudioSessionDisconnectReason reason);
  // Every open stream answers AUDCLNT_E_DEVICE_INVALIDATED from now on.
  void invalidate();
  // The next `times` calls of the named operation fail with the result.
  // Names are the operations' own ("getDefaultAudioEndpoint", "activate",
  // "initialize", "start", "getCurrentPadding", "setMasterVolume", ...).
  void failCall(const std::string& operation, AudioResult result, int times = 1);
  // The system's mixer sets the volume of every open session.
  void changeVolumeFromOutside(float level);

  // --- What can be seen ---
  uint64_t releasedFrames() const;
  // Waits until at least `frames` frames have been released in all.
  bool waitForReleasedFrames(uint64_t frames, std::chrono::milliseconds timeout) const;
  size_t openStreamCount() const;
  size_t startedStreamCount() const;
  std::string defaultDeviceId() const;
  // The master volume of every open session, oldest stream first.
  std::vector<float> sessionVolumes() const;
  // The files written so far, the first at Options::wavPath, each complete.
  std::vector<std::string> wavFiles() const;

 private:
  std::vector<std::shared_ptr<VirtualAudioClient>> liveStreams() const;
  void notifyAllRoles(const std::string& deviceId);

  std::shared_ptr<VirtualAudioSystem> mOwner;
  VirtualAudioSystem& mSystem;
};

}  // namespace plenkor
