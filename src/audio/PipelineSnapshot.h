// What the pipeline's queries answer on any thread: a copy of the main
// thread's live state (current track, queue, filters, device), refreshed by
// the main thread after every change and read under a lock of its own.
#pragma once

#include "core/Mutex.h"
#include "core/TrackURI.h"

#include <plenkor/AudioAttributes.h>
#include <plenkor/DeviceCapability.h>
#include <plenkor/EqualizerSettings.h>
#include <plenkor/QualitySetting.h>

#include <cstdint>
#include <mutex>
#include <optional>

namespace plenkor {

class PipelineSnapshot {
 public:
  struct Values {
    TrackURI currentTrackUri = TrackURI::empty();
    int32_t frontSequenceId = 0;
    int64_t durationMs = 0;
    int32_t bitrate = 0;
    QualitySetting quality = QualitySetting::kAdaptive;
    int16_t bassGain = 0;
    int16_t trebleGain = 0;
    EqualizerSettings equalizer;
    bool loudnessNormalization = true;
    std::optional<int64_t> liveStartTime;
    AudioAttributes attributes;
    std::optional<DeviceCapability> deviceCapability;
  };

  // Main thread: fill(Values&) writes the new state under the lock. The
  // values that own memory are assigned into the snapshot's own, whose
  // capacity stays, so a refresh allocates nothing while they keep their size.
  template <typename F>
  void update(F&& fill) {
    MutexLock lock(mMutex);
    fill(mValues);
  }

  // --- Any thread ---
  int32_t getFrontSequenceId() const;
  // TrackURI::empty() when there is no current track.
  TrackURI getCurrentTrackUri() const;
  int64_t getCurrentTrackDuration() const;
  int32_t getCurrentTrackBitrate() const;
  QualitySetting getQualitySetting() const;
  int16_t getBassGain() const;
  int16_t getTrebleGain() const;
  EqualizerSettings getEqualizerSettings() const;
  bool isLoudnessNormalizationEnabled() const;
  // The live start time of a live current track; empty otherwise.
  std::optional<int64_t> getCurrentLiveStreamInfo() const;
  // {false, 0, 0}, with a warning, before any device format was seen.
  DeviceCapability getDeviceCapability() const;

 private:
  mutable Mutex mMutex;
  Values mValues PLENKOR_GUARDED_BY(mMutex);
};

}  // namespace plenkor
