/*
 * Holds a session's volume and mute as two independent atomics and passes changes on to the
 * registered receivers. The calls that return a result first ask the failure check under their own
 * name, and a failed answer ends them before they read or change anything. Setters store first and
 * notify afterwards, so receivers hear of a value that is already in place. gain(),
 * changeVolumeFromOutside and disconnect skip the check.
 */
#include "platform/audio/AudioSession.h"

#include <cerrno>
#include <cmath>

namespace plenkor {

const AudioEventContext AudioSession::kSystemMixerContext{0x73797374656d6d69, 0x786572766f6c0001};

AudioSession::AudioSession(FailureCheck failureCheck) : mFailureCheck(std::move(failureCheck)) {}

AudioResult AudioSession::check(const char* operation) const {
  // An empty std::function would throw when called, so having no check counts as success.
  return mFailureCheck ? mFailureCheck(operation) : audio_result::kOk;
}

bool AudioSession::isValidLevel(float level) {
  // NaN fails both comparisons.
  return level >= 0.0f && level <= 1.0f;
}

AudioResult AudioSession::setMasterVolume(float level, const AudioEventContext* context) {
  if (AudioResult failure = check("setMasterVolume"); audio_result::failed(failure)) return failure;
  // Refused before the store, so a bad level leaves the old one in place and no receiver is told.
  if (!isValidLevel(level)) return audio_result::fromErrno(EINVAL);
  mLevel.store(level, std::memory_order_relaxed);
  notifyVolume(context);
  return audio_result::kOk;
}

AudioResult AudioSession::getMasterVolume(float& level) {
  if (AudioResult failure = check("getMasterVolume"); audio_result::failed(failure)) return failure;
  level = mLevel.load(std::memory_order_relaxed);
  return audio_result::kOk;
}

AudioResult AudioSession::setMute(bool muted, const AudioEventContext* context) {
  if (AudioResult failure = check("setMute"); audio_result::failed(failure)) return failure;
  mMuted.store(muted, std::memory_order_relaxed);
  notifyVolume(context);
  return audio_result::kOk;
}

AudioResult AudioSession::getMute(bool& muted) {
  if (AudioResult failure = check("getMute"); audio_result::failed(failure)) return failure;
  muted = mMuted.load(std::memory_order_relaxed);
  return audio_result::kOk;
}

AudioResult AudioSession::registerAudioSessionNotification(AudioSessionEvents* events) {
  if (AudioResult failure = check("registerAudioSessionNotification");
      audio_result::failed(failure)) {
    return failure;
  }
  return mEvents.add(events);
}

AudioResult AudioSession::unregisterAudioSessionNotification(AudioSessionEvents* events) {
  if (AudioResult failure = check("unregisterAudioSessionNotification");
      audio_result::failed(failure)) {
    return failure;
  }
  return mEvents.remove(events);
}

float AudioSession::gain() const {
  // Mute hides the level without changing it: a level of 0.4 gives 0 while muted and 0.4 again
  // after unmuting.
  return mMuted.load(std::memory_order_relaxed) ? 0.0f : mLevel.load(std::memory_order_relaxed);
}

void AudioSession::changeVolumeFromOutside(float level) {
  // There is no result to report through, so an invalid level is dropped without a notification.
  if (!isValidLevel(level)) return;
  mLevel.store(level, std::memory_order_relaxed);
  notifyVolume(&kSystemMixerContext);
}

void AudioSession::disconnect(AudioSessionDisconnectReason reason) {
  mEvents.forEach([reason](AudioSessionEvents& events) { events.onSessionDisconnected(reason); });
}

void AudioSession::notifyVolume(const AudioEventContext* context) {
  // Both values are read once before the loop, so each receiver of this notification gets the same
  // pair even if another thread changes one meanwhile.
  const float level = mLevel.load(std::memory_order_relaxed);
  const bool muted = mMuted.load(std::memory_order_relaxed);
  mEvents.forEach(
      [&](AudioSessionEvents& events) { events.onSimpleVolumeChanged(level, muted, context); });
}

}  // namespace plenkor
