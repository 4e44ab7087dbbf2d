/*
 * Holds one filter and the loudness switch, and passes tone changes on to the filter. The
 * constructor gives the filter its equaliser, bass and treble but no loudness; that is read from
 * the manifest state when the output format is set or the switch changes. The tone setters must
 * run on the main thread and return the filter's own answer.
 */
#include "tracks/TrackSound.h"

#include "core/Dispatcher.h"
#include "core/ThreadCheck.h"
#include "decode/Filter.h"
#include "tracks/TrackManifestState.h"

#include <optional>

namespace plenkor {

namespace {
constexpr char kTrackUpdateThreadMessage[] = "Track update changes must happen on the main thread";
}  // namespace

TrackSound::TrackSound(const TrackConfig& config, const TrackManifestState& manifests)
    : mManifests(manifests),
      mFilter(std::make_unique<Filter>(Filter::kAllStages, config.equalizerSettings,
                                       config.bassGain, config.trebleGain)),
      mLoudnessNormalization(config.loudnessNormalization) {}

// Defined here because the header only declares Filter, and unique_ptr needs the complete type to
// delete it.
TrackSound::~TrackSound() = default;

void TrackSound::setOutputFormat(const AudioDriver::AudioFormat& format) {
  // An empty value stands for normalisation that is off.
  const std::optional<double> loudness =
      mLoudnessNormalization ? mManifests.getLoudness() : std::optional<double>();
  mFilter->reinitialize(format, loudness);
}

void TrackSound::setLoudnessNormalization(bool enabled) {
  if (enabled == mLoudnessNormalization) return;
  mLoudnessNormalization = enabled;
  mFilter->setLoudnessVolume(enabled ? mManifests.getLoudness() : std::optional<double>());
}

bool TrackSound::setBassGain(int32_t gain) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kTrackUpdateThreadMessage);
  return mFilter->setBassGain(gain);
}

bool TrackSound::setTrebleGain(int32_t gain) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kTrackUpdateThreadMessage);
  return mFilter->setTrebleGain(gain);
}

bool TrackSound::setEqualizer(const std::vector<EqualizerBandGain>& gains) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kTrackUpdateThreadMessage);
  return mFilter->setEqualizerSettings(gains);
}

}  // namespace plenkor
