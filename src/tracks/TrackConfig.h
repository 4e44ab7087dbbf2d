// The per-track settings that the play queue fills for every new Track and
// that the track factory and the builders pass on by value.
#pragma once

#include "decode/AudioDriver.h"

#include <plenkor/EqualizerSettings.h>
#include <plenkor/QualitySetting.h>

#include <cstdint>

namespace plenkor {

struct TrackConfig {
  QualitySetting qualitySetting = QualitySetting::kAdaptive;
  EqualizerSettings equalizerSettings;
  bool loudnessNormalization = true;
  int32_t bassGain = 0;
  int32_t trebleGain = 0;
  // Handed to the packet reader by the builder; the Track does not read it.
  AudioDriver::AudioFormat outputFormat;
  // A PlayerAudioQuality value: 0 from the play queue; the stored quality of
  // a downloaded track once its builder has looked it up.
  int32_t downloadQuality = 0;
};

}  // namespace plenkor
