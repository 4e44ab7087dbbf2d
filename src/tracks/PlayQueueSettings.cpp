/*
 * Keeps the sound and quality values that new Tracks start with, and passes each change on to the
 * queue's built Tracks. Unbuilt entries need no call: they pick up the stored values through
 * makeTrackConfig when they are built. So a setter must both store and forward, or old and new
 * Tracks would differ.
 */
#include "tracks/PlayQueueSettings.h"

#include "core/ThreadCheck.h"
#include "decode/EqualizerCommandUtil.h"

#include <algorithm>

namespace plenkor {

namespace {

constexpr char kMainThreadMessage[] = "PlayQueue access must happen on the main thread";
constexpr int32_t kMinToneGain = -2000;
constexpr int32_t kMaxToneGain = 2000;

// Applies a change to every queued track that is built; false when one of
// them refused it.
template <typename Apply>
bool applyToQueued(const std::vector<PlayQueueEntry>& entries, Apply apply) {
  bool allApplied = true;
  // Goes on after a refusal, so one Track cannot keep the change from those behind it.
  for (const PlayQueueEntry& entry : entries) {
    if (entry.track && !apply(*entry.track)) allApplied = false;
  }
  return allApplied;
}

}  // namespace

PlayQueueSettings::PlayQueueSettings(int32_t equalizerKind,
                                     const std::vector<PlayQueueEntry>& entries)
    : mEntries(entries), mEqualizerSettings(EqualizerCommandUtil::defaultSettings(equalizerKind)) {}

TrackConfig PlayQueueSettings::makeTrackConfig() const {
  TrackConfig config;
  config.qualitySetting = mQualitySetting;
  config.equalizerSettings = mEqualizerSettings;
  config.loudnessNormalization = mLoudnessNormalization;
  config.bassGain = mBassGain;
  config.trebleGain = mTrebleGain;
  config.outputFormat = mAudioOutputFormat;
  config.downloadQuality = 0;
  return config;
}

void PlayQueueSettings::setQualitySetting(QualitySetting setting) {
  mQualitySetting = setting;
  for (const PlayQueueEntry& entry : mEntries) {
    if (entry.track) entry.track->setQualitySetting(setting);
  }
}

bool PlayQueueSettings::setEqualizer(const std::vector<EqualizerBandGain>& changes) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  // Both steps run whatever the other returns, so false does not mean that nothing changed.
  bool allApplied =
      applyToQueued(mEntries, [&](Track& track) { return track.sound().setEqualizer(changes); });
  if (!EqualizerCommandUtil::clampBandGain(mEqualizerSettings.bands, changes)) allApplied = false;
  return allApplied;
}

bool PlayQueueSettings::setBassGain(int32_t gain) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  // The stored gain is clamped, while the Tracks get the caller's value and judge it themselves:
  // 2500 is kept as 2000 but forwarded as 2500. The result tells only what the built Tracks
  // answered; with none built it is true.
  mBassGain = std::clamp(gain, kMinToneGain, kMaxToneGain);
  return applyToQueued(mEntries, [&](Track& track) { return track.sound().setBassGain(gain); });
}

bool PlayQueueSettings::setTrebleGain(int32_t gain) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  // Clamped and forwarded as for the bass: -3000 is stored as -2000.
  mTrebleGain = std::clamp(gain, kMinToneGain, kMaxToneGain);
  return applyToQueued(mEntries, [&](Track& track) { return track.sound().setTrebleGain(gain); });
}

void PlayQueueSettings::setLoudnessNormalization(bool enabled) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kMainThreadMessage);
  mLoudnessNormalization = enabled;
  for (const PlayQueueEntry& entry : mEntries) {
    if (entry.track) entry.track->sound().setLoudnessNormalization(enabled);
  }
}

}  // namespace plenkor
