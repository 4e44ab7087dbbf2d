// The settings and queries of the Player interface: a query reads the
// pipeline under the shared lock, a setting is posted to the main pool; both
// report "not initialised" to the host outside the lock.
#include "engine/PlaybackEngine.h"

#include "core/EngineVersion.h"
#include "core/Log.h"
#include "decode/GainBounds.h"
#include "engine/PlaybackEngineInternal.h"
#include "services/CustomerSubscription.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

// Runs `fn` on the caller's thread with the shared lock held, so queries can overlap while a
// holder of the exclusive lock waits for them. `fn` must not lock mPipelineMutex again. Callers
// name T explicitly so that the fallback and the lambda's result settle on one type.
template <typename T, typename F>
T PlaybackEngine::queryPipeline(T fallback, F fn) {
  {
    std::shared_lock<std::shared_mutex> lock(mPipelineMutex);
    // The check and the use share one lock, so no exclusive holder can replace the pipeline
    // between them. The result is built as a T before the lock is released.
    if (checkInitialized()) return fn(*mAudioPipeline);
  }
  // Outside the lock: the host may call the engine again from the report.
  reportNotInitialized();
  return fallback;
}

// Reuses the lock, check and report of queryPipeline for work without a result; the bool exists
// only to satisfy its return type and is dropped.
template <typename F>
void PlaybackEngine::withInitializedPipeline(F fn) {
  queryPipeline<bool>(false, [&fn](AudioPipeline& pipeline) {
    fn(pipeline);
    return true;
  });
}

// Only the posting happens under the lock; the setting itself is applied later by the posted task,
// so a getter called right after a setter may still see the old value. Capturing `fn` by reference
// works because the lambda has finished before this returns, and moving from it works because
// queryPipeline calls the lambda at most once.
void PlaybackEngine::postSetting(std::function<void(AudioPipeline&)> fn) {
  withInitializedPipeline([this, &fn](AudioPipeline&) { postToPipeline(std::move(fn)); });
}
double PlaybackEngine::getVolume() {
  return queryPipeline<double>(0.0, [](AudioPipeline& pipeline) { return pipeline.getVolume(); });
}

void PlaybackEngine::setVolume(double volume) {
  postSetting([volume](AudioPipeline& pipeline) { pipeline.setVolume(volume); });
}

// Reads the engine's own member, so it needs neither the lock nor an initialised pipeline.
int32_t PlaybackEngine::getQueueSizeHint() { return mQueueSizeHint.load(); }

int64_t PlaybackEngine::getPlaybackPosition() {
  return queryPipeline<int64_t>(0, [](AudioPipeline& pipeline) {
    // A negative position is reported as 0: -1 becomes 0, while 1500 stays 1500.
    return std::max<int64_t>(pipeline.getPlaybackPosition(), 0);
  });
}

// Anything that is not playing counts as paused, including an engine that is not initialised.
bool PlaybackEngine::isPaused() {
  return queryPipeline<bool>(true, [](AudioPipeline& pipeline) { return !pipeline.isPlaying(); });
}

bool PlaybackEngine::getRangeFlag() {
  return queryPipeline<bool>(false,
                             [](AudioPipeline& pipeline) { return pipeline.getRangeFlag(); });
}

// Unlike the posted settings, this one is applied on the caller's thread before the call returns.
void PlaybackEngine::setRangeFlag(bool flag) {
  withInitializedPipeline([flag](AudioPipeline& pipeline) { pipeline.setRangeFlag(flag); });
}

int32_t PlaybackEngine::getCurrentTrackBitrate() {
  return queryPipeline<int32_t>(
      0, [](AudioPipeline& pipeline) { return pipeline.getCurrentTrackBitrate(); });
}

std::string PlaybackEngine::getVersion() { return kEngineVersion; }

int64_t PlaybackEngine::getDuration() {
  return queryPipeline<int64_t>(
      0, [](AudioPipeline& pipeline) { return pipeline.getCurrentTrackDuration(); });
}

// Adds the playback position to the live stream's start. With a start of 1000000 and a position of
// 5000 the answer is 1005000; a position of -1 counts as 0 and gives 1000000. It is empty when the
// pipeline has no live stream info.
std::optional<int64_t> PlaybackEngine::getCurrentLivePosition() {
  return queryPipeline<std::optional<int64_t>>(
      std::nullopt, [](AudioPipeline& pipeline) -> std::optional<int64_t> {
        const std::optional<int64_t> liveStart = pipeline.getCurrentLiveStreamInfo();
        if (!liveStart) return std::nullopt;
        return *liveStart + std::max<int64_t>(pipeline.getPlaybackPosition(), 0);
      });
}

std::optional<int64_t> PlaybackEngine::getCurrentLiveStreamInfo() {
  return queryPipeline<std::optional<int64_t>>(
      std::nullopt, [](AudioPipeline& pipeline) { return pipeline.getCurrentLiveStreamInfo(); });
}

// The level lives in the Log singleton, so it is shared by every engine in the process and can be
// used before initialisation.
PlayerLogLevel PlaybackEngine::getLogLevel() { return Log::instance().getLogLevel(); }

void PlaybackEngine::setLogLevel(PlayerLogLevel level) { Log::instance().setLogLevel(level); }

void PlaybackEngine::setQualitySetting(QualitySetting setting) {
  postSetting([setting](AudioPipeline& pipeline) { pipeline.setQualitySetting(setting); });
}

QualitySetting PlaybackEngine::getQualitySetting() {
  return queryPipeline<QualitySetting>(QualitySetting::kAdaptive, [](AudioPipeline& pipeline) {
    return pipeline.getQualitySetting();
  });
}

void PlaybackEngine::setProgressInterval(int64_t intervalMs) {
  postSetting([intervalMs](AudioPipeline& pipeline) { pipeline.setProgressInterval(intervalMs); });
}

// Returns without calling reportNotInitialized when the engine is not initialised, unlike
// postSetting. The name is captured by value because the task runs after the caller's string may
// be gone.
void PlaybackEngine::terminateRemoteStreamAndPlay(const std::string& otherDeviceName) {
  if (!checkInitialized()) return;
  postToPipeline([otherDeviceName](AudioPipeline& pipeline) {
    pipeline.terminateRemoteStreamAndPlay(otherDeviceName);
  });
}

int64_t PlaybackEngine::getProgressInterval() {
  return queryPipeline<int64_t>(
      0, [](AudioPipeline& pipeline) { return pipeline.getProgressInterval(); });
}

void PlaybackEngine::setNetworkStallTimeout(int64_t timeoutMs) {
  postSetting([timeoutMs](AudioPipeline& pipeline) { pipeline.setNetworkStallTimeout(timeoutMs); });
}

bool PlaybackEngine::isMuted() {
  return queryPipeline<bool>(false, [](AudioPipeline& pipeline) { return pipeline.isMuted(); });
}

void PlaybackEngine::setMuted(bool muted) {
  postSetting([muted](AudioPipeline& pipeline) { pipeline.setMuted(muted); });
}

void PlaybackEngine::setStreamOnWifiOnly(bool wifiOnly) {
  postSetting([wifiOnly](AudioPipeline& pipeline) { pipeline.setStreamOnWifiOnly(wifiOnly); });
}

// Answered by mRelay, so it works without a pipeline, although the setter posts to the pipeline.
// isOfflineMode follows the same split.
bool PlaybackEngine::isStreamOnWifiOnly() { return mRelay.isStreamOnWifiOnly(); }

void PlaybackEngine::setOfflineMode(bool offline) {
  postSetting([offline](AudioPipeline& pipeline) { pipeline.setOfflineMode(offline); });
}

bool PlaybackEngine::isOfflineMode() { return mRelay.isOfflineMode(); }

// Takes the lock itself instead of using queryPipeline: before initialisation the empty optional
// is the whole answer, and reportNotInitialized is not called. The bass and treble getters do the
// same.
std::optional<EqualizerSettings> PlaybackEngine::getEqualizerSettings() {
  std::shared_lock<std::shared_mutex> lock(mPipelineMutex);
  if (!checkInitialized()) return std::nullopt;
  return mAudioPipeline->getEqualizerSettings();
}

// The gains are copied into the task, so the caller may change or free its vector at once.
void PlaybackEngine::setEqualizerSettings(const std::vector<EqualizerBandGain>& gains) {
  postSetting([gains](AudioPipeline& pipeline) { pipeline.setEqualizerSettings(gains); });
}

void PlaybackEngine::setLoudnessNormalization(bool enabled) {
  postSetting([enabled](AudioPipeline& pipeline) { pipeline.setLoudnessNormalization(enabled); });
}

bool PlaybackEngine::isLoudnessNormalizationEnabled() {
  return queryPipeline<bool>(
      false, [](AudioPipeline& pipeline) { return pipeline.isLoudnessNormalizationEnabled(); });
}

std::optional<FrequencySettings> PlaybackEngine::getBassGain() {
  std::shared_lock<std::shared_mutex> lock(mPipelineMutex);
  if (!checkInitialized()) return std::nullopt;
  return FrequencySettings(mAudioPipeline->getBassGain());
}

void PlaybackEngine::setBassGain(int16_t gain) {
  postSetting([gain](AudioPipeline& pipeline) {
    // The value passes through clampGain before it reaches the pipeline; the cast brings the
    // result back to the setter's 16-bit type.
    pipeline.setBassGain(static_cast<int16_t>(clampGain(gain)));
  });
}

std::optional<FrequencySettings> PlaybackEngine::getTrebleGain() {
  std::shared_lock<std::shared_mutex> lock(mPipelineMutex);
  if (!checkInitialized()) return std::nullopt;
  return FrequencySettings(mAudioPipeline->getTrebleGain());
}

void PlaybackEngine::setTrebleGain(int16_t gain) {
  postSetting([gain](AudioPipeline& pipeline) {
    pipeline.setTrebleGain(static_cast<int16_t>(clampGain(gain)));
  });
}

DeviceCapability PlaybackEngine::getDeviceCapability() {
  return getAudioAttributes().deviceCapability;
}

AudioAttributes PlaybackEngine::getAudioAttributes() { return mRelay.getAudioAttributes(); }

// Any non-zero value counts as true: (2, 0, -1) is passed on as true, false, true. No pipeline is
// involved, so initialisation is not checked.
void PlaybackEngine::setCustomerBenefits(int32_t first, int32_t second, int32_t third) {
  CustomerSubscription::setCustomerBenefits(first != 0, second != 0, third != 0);
}

}  // namespace plenkor
