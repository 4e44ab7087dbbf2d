// The session of one audio client: its volume and mute, which the client
// applies as a software gain to what it plays, and the receivers of its
// events.
#pragma once

#include "platform/audio/AudioListenerList.h"
#include "platform/audio/AudioSessionControl.h"
#include "platform/audio/AudioSessionEvents.h"
#include "platform/audio/SimpleAudioVolume.h"

#include <atomic>
#include <functional>

namespace plenkor {

class AudioSession : public SimpleAudioVolume, public AudioSessionControl {
 public:
  // Asked before each operation by name; a failure result fails the call.
  using FailureCheck = std::function<AudioResult(const char* operation)>;

  explicit AudioSession(FailureCheck failureCheck = {});

  AudioResult setMasterVolume(float level, const AudioEventContext* context) override;
  AudioResult getMasterVolume(float& level) override;
  AudioResult setMute(bool muted, const AudioEventContext* context) override;
  AudioResult getMute(bool& muted) override;

  AudioResult registerAudioSessionNotification(AudioSessionEvents* events) override;
  AudioResult unregisterAudioSessionNotification(AudioSessionEvents* events) override;

  // The factor the client multiplies its samples by: 0 when muted. Lock-free,
  // for the render thread.
  float gain() const;

  // A change made by someone else: the system's mixer, with its own context.
  void changeVolumeFromOutside(float level);
  static const AudioEventContext kSystemMixerContext;
  // Tells every receiver that the session ended.
  void disconnect(AudioSessionDisconnectReason reason);

 private:
  static bool isValidLevel(float level);
  void notifyVolume(const AudioEventContext* context);
  AudioResult check(const char* operation) const;

  FailureCheck mFailureCheck;
  std::atomic<float> mLevel{1.0f};
  std::atomic<bool> mMuted{false};
  AudioListenerList<AudioSessionEvents> mEvents;
};

}  // namespace plenkor
