// A track's sound: its filter graph (tone, equaliser, loudness) and whether
// loudness normalisation is on. The audio pipeline sets the tone and the
// normalisation on the current Track's sound, the play queue on the queued
// Tracks'; the filter takes the manifest's loudness whenever normalisation is on.
//
// Owned by its Track, which owns the filter through it alone. Main thread.
#pragma once

#include "tracks/TrackConfig.h"

#include <plenkor/EqualizerBandGain.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace plenkor {

class Filter;
class TrackManifestState;

class TrackSound {
 public:
  // manifests is the owning Track's and outlives this object.
  TrackSound(const TrackConfig& config, const TrackManifestState& manifests);
  ~TrackSound();

  TrackSound(const TrackSound&) = delete;
  TrackSound& operator=(const TrackSound&) = delete;

  Filter& getFilter() { return *mFilter; }
  // The filter is made again for format.
  void setOutputFormat(const AudioDriver::AudioFormat& format);

  void setLoudnessNormalization(bool enabled);
  bool isLoudnessNormalizationEnabled() const { return mLoudnessNormalization; }
  bool setBassGain(int32_t gain);
  bool setTrebleGain(int32_t gain);
  bool setEqualizer(const std::vector<EqualizerBandGain>& gains);

 private:
  const TrackManifestState& mManifests;
  std::unique_ptr<Filter> mFilter;
  bool mLoudnessNormalization;
};

}  // namespace plenkor
