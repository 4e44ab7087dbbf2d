// The snapshot's reads, each under its lock.
#include "audio/PipelineSnapshot.h"

#include "core/Log.h"

namespace plenkor {

// Like the getters below, this returns a copy made while the lock is held. Each call locks on its
// own, so two getters called in a row can fall on either side of an update() and answer from
// different states.
int32_t PipelineSnapshot::getFrontSequenceId() const {
  MutexLock lock(mMutex);
  return mValues.frontSequenceId;
}

TrackURI PipelineSnapshot::getCurrentTrackUri() const {
  MutexLock lock(mMutex);
  return mValues.currentTrackUri;
}

int64_t PipelineSnapshot::getCurrentTrackDuration() const {
  MutexLock lock(mMutex);
  return mValues.durationMs;
}

int32_t PipelineSnapshot::getCurrentTrackBitrate() const {
  MutexLock lock(mMutex);
  return mValues.bitrate;
}

QualitySetting PipelineSnapshot::getQualitySetting() const {
  MutexLock lock(mMutex);
  return mValues.quality;
}

int16_t PipelineSnapshot::getBassGain() const {
  MutexLock lock(mMutex);
  return mValues.bassGain;
}

int16_t PipelineSnapshot::getTrebleGain() const {
  MutexLock lock(mMutex);
  return mValues.trebleGain;
}

EqualizerSettings PipelineSnapshot::getEqualizerSettings() const {
  MutexLock lock(mMutex);
  return mValues.equalizer;
}

bool PipelineSnapshot::isLoudnessNormalizationEnabled() const {
  MutexLock lock(mMutex);
  return mValues.loudnessNormalization;
}

std::optional<int64_t> PipelineSnapshot::getCurrentLiveStreamInfo() const {
  MutexLock lock(mMutex);
  return mValues.liveStartTime;
}

DeviceCapability PipelineSnapshot::getDeviceCapability() const {
  {
    // The inner block ends the lock before the warning is logged, so an update() on the main
    // thread does not wait for logging. The value is copied out of the optional while still
    // locked.
    MutexLock lock(mMutex);
    if (mValues.deviceCapability) return *mValues.deviceCapability;
  }
  ENGINE_LOG(warning) << "Unable to detect device capability. Returning default.";
  return DeviceCapability();
}

}  // namespace plenkor
