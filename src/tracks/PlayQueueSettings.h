// The settings every Track the play queue builds starts with: quality,
// equaliser, tone, loudness normalisation and the device's output format. A
// change is kept for the Tracks built from then on and is applied at once to
// the queued Tracks already built.
//
// Owned by its PlayQueue, whose entries it reads. Main thread only.
#pragma once

#include "decode/AudioDriver.h"
#include "tracks/PlayQueueEntry.h"
#include "tracks/TrackConfig.h"

#include <plenkor/EqualizerBandGain.h>
#include <plenkor/EqualizerSettings.h>
#include <plenkor/QualitySetting.h>

#include <cstdint>
#include <vector>

namespace plenkor {

class PlayQueueSettings {
 public:
  // The equaliser kind picks the preset bands new Tracks start with; entries
  // are the owning queue's and outlive this object.
  PlayQueueSettings(int32_t equalizerKind, const std::vector<PlayQueueEntry>& entries);

  PlayQueueSettings(const PlayQueueSettings&) = delete;
  PlayQueueSettings& operator=(const PlayQueueSettings&) = delete;

  // What a Track built now starts with.
  TrackConfig makeTrackConfig() const;

  // For Tracks built from now on.
  void setAudioOutputFormat(const AudioDriver::AudioFormat& format) { mAudioOutputFormat = format; }

  void setQualitySetting(QualitySetting setting);
  QualitySetting getQualitySetting() const { return mQualitySetting; }
  // False when a queued Track or the kept bands did not take every change.
  bool setEqualizer(const std::vector<EqualizerBandGain>& changes);
  EqualizerSettings getEqualizerSettings() const { return mEqualizerSettings; }
  // The gain is kept clamped; false when a queued Track refused it.
  bool setBassGain(int32_t gain);
  int32_t getBassGain() const { return mBassGain; }
  bool setTrebleGain(int32_t gain);
  int32_t getTrebleGain() const { return mTrebleGain; }
  void setLoudnessNormalization(bool enabled);
  bool isLoudnessNormalizationEnabled() const { return mLoudnessNormalization; }

 private:
  const std::vector<PlayQueueEntry>& mEntries;
  AudioDriver::AudioFormat mAudioOutputFormat;
  QualitySetting mQualitySetting = QualitySetting::kAdaptive;
  EqualizerSettings mEqualizerSettings;
  bool mLoudnessNormalization = true;
  int32_t mBassGain = 0;
  int32_t mTrebleGain = 0;
};

}  // namespace plenkor
