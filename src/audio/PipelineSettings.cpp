// The settings' changes, each followed by a snapshot refresh where the
// queries answer it.
#include "audio/PipelineSettings.h"

#include "audio/AudioPipelineEvents.h"
#include "audio/ScopedRefresh.h"
#include "core/Dispatcher.h"
#include "core/ThreadCheck.h"
#include "decode/Filter.h"

#include <utility>

namespace plenkor {

namespace {

constexpr char kSettingsRule[] = "AudioPipeline changes must happen on main thread";
constexpr char kSettingsRuleThe[] = "AudioPipeline changes must happen on the main thread";

}  // namespace

// The current track is held as a reference to the pipeline's own pointer, not as a copy, so each
// method sees whichever track is current when it runs. That pointer, the queue and the signal must
// outlive this object.
PipelineSettings::PipelineSettings(AudioDriver* driver, PlayQueue& queue,
                                   const Track::Ptr& currentTrack, MutedSignal& muted,
                                   std::function<void()> refreshSnapshot)
    : mDriver(driver),
      mPlayQueue(queue),
      mCurrentTrack(currentTrack),
      mMutedSignal(muted),
      mRefreshSnapshot(std::move(refreshSnapshot)) {}

// The driver goes first: if it refuses, or there is none, the stored volume stays as it was and no
// signal is sent. getVolume reads the atomic directly, so no snapshot refresh is needed.
void PipelineSettings::setVolume(double volume) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kSettingsRule);
  const Error error = mDriver ? mDriver->changeVolume(volume) : Error(Error::kAudioDriverFailure);
  if (error.isError()) return;
  // Stored before the signal: a host that queries the volume or the muted
  // state on hearing the change must see the new value.
  const double current = mVolume.exchange(volume);
  // Only crossing zero is signalled: 0.4 to 0.7 or 0 to 0 says nothing. Leaving zero also forgets
  // the saved volume, so a later unmute cannot bring back an outdated one.
  if (current == 0.0 && volume != 0.0) {
    mSavedVolume = 0.0;
    mMutedSignal(false);
  } else if (current != 0.0 && volume == 0.0) {
    mMutedSignal(true);
  }
}

// Muting is volume 0 plus a remembered level. From 0.6, muting saves 0.6 and sets 0; unmuting sets
// 0.6 again, and setVolume then clears the saved value. Muting twice keeps the first saved level,
// since the second call finds the volume already 0. When 0 was set directly with nothing saved,
// unmuting does nothing.
void PipelineSettings::setMuted(bool muted) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kSettingsRule);
  const double current = mVolume.load();
  if (muted && current != 0.0) {
    mSavedVolume = current;
    setVolume(0.0);
  } else if (!muted && current == 0.0 && mSavedVolume != 0.0) {
    setVolume(mSavedVolume);
  }
}

void PipelineSettings::setBassGain(int16_t gain) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kSettingsRuleThe);
  ScopedRefresh refresh(mRefreshSnapshot);
  bool ok = true;
  if (mCurrentTrack) ok = mCurrentTrack->sound().setBassGain(gain);
  // The queue takes the gain for later tracks even when the current track refused it.
  const bool queued = mPlayQueue.settings().setBassGain(gain);
  // The event carries the gain read back after the change, not the one asked for, and reports
  // success only if both took it. Should the track refuse while the queue accepts, listeners get
  // the track's own gain with false. Without a track, ok stays true and the queue alone decides.
  AudioPipelineBassGainChangedEvent::publish(FrequencySettings(currentBassGain()), ok && queued);
}

void PipelineSettings::setTrebleGain(int16_t gain) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kSettingsRuleThe);
  ScopedRefresh refresh(mRefreshSnapshot);
  bool ok = true;
  if (mCurrentTrack) ok = mCurrentTrack->sound().setTrebleGain(gain);
  const bool queued = mPlayQueue.settings().setTrebleGain(gain);
  AudioPipelineTrebleGainChangedEvent::publish(FrequencySettings(currentTrebleGain()),
                                               ok && queued);
}

// The gains go to the track and the queue separately, so one may accept what the other refuses;
// the event then reports failure along with the settings read back from the track.
void PipelineSettings::setEqualizerSettings(const std::vector<EqualizerBandGain>& gains) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kSettingsRuleThe);
  ScopedRefresh refresh(mRefreshSnapshot);
  bool ok = true;
  if (mCurrentTrack) ok = mCurrentTrack->sound().setEqualizer(gains);
  const bool queued = mPlayQueue.settings().setEqualizer(gains);
  AudioPipelineEqualizerSettingsChangedEvent::publish(currentEqualizerSettings(), ok && queued);
}

// Unlike the gains, this publishes no event and collects no result; the snapshot refresh is the
// only follow-up here.
void PipelineSettings::setLoudnessNormalization(bool enabled) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kSettingsRuleThe);
  ScopedRefresh refresh(mRefreshSnapshot);
  if (mCurrentTrack) mCurrentTrack->sound().setLoudnessNormalization(enabled);
  mPlayQueue.settings().setLoudnessNormalization(enabled);
}

void PipelineSettings::setQualitySetting(QualitySetting quality) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kSettingsRuleThe);
  ScopedRefresh refresh(mRefreshSnapshot);
  if (mCurrentTrack) mCurrentTrack->setQualitySetting(quality);
  mPlayQueue.settings().setQualitySetting(quality);
}

// Goes to the queue alone: the current track is not told from here, unlike with the filter and
// quality settings.
void PipelineSettings::setOfflineMode(bool offline) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kSettingsRuleThe);
  ScopedRefresh refresh(mRefreshSnapshot);
  mPlayQueue.setOfflineMode(offline);
}

void PipelineSettings::setStreamOnWifiOnly(bool wifiOnly) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kMainThread, kSettingsRuleThe);
  ScopedRefresh refresh(mRefreshSnapshot);
  mPlayQueue.setStreamOnWifiOnly(wifiOnly);
}

// getRangeFlag may show the new value before the track has it. The posted task carries its own
// copy of the flag and looks up the current track when it runs, so a track change in between sends
// the flag to the new track. It also uses this object, which must still exist by then.
void PipelineSettings::setRangeFlag(bool enabled) {
  mRangeFlag = enabled;
  // The engine calls this on the host's thread; the track is main-thread only.
  Dispatcher::dispatch(Dispatcher::kMainThread, [this, enabled] {
    // A track not yet initialised is passed over, and this task does not try again later.
    if (mCurrentTrack && mCurrentTrack->isInitialized()) mCurrentTrack->setRangeFlag(enabled);
  });
}

// The track's filter takes precedence because the queue's gain, meant for later tracks, can differ
// from it after a refused change.
int16_t PipelineSettings::currentBassGain() const {
  return static_cast<int16_t>(mCurrentTrack ? mCurrentTrack->sound().getFilter().getBassGain()
                                            : mPlayQueue.settings().getBassGain());
}

int16_t PipelineSettings::currentTrebleGain() const {
  return static_cast<int16_t>(mCurrentTrack ? mCurrentTrack->sound().getFilter().getTrebleGain()
                                            : mPlayQueue.settings().getTrebleGain());
}

EqualizerSettings PipelineSettings::currentEqualizerSettings() const {
  return mCurrentTrack ? mCurrentTrack->sound().getFilter().getEqualizerSettings()
                       : mPlayQueue.settings().getEqualizerSettings();
}

}  // namespace plenkor
