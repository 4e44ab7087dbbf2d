// The settings and queries on the pipeline, each a read of it or a posted
// change, through the engine's pipeline holder.
#include "engine/EngineSettings.h"

#include "audio/AudioPipeline.h"
#include "decode/GainBounds.h"
#include "engine/EnginePipeline.h"
#include "engine/ListenerRelay.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plenkor {

// Reads and changes take two roads to the pipeline. The getters and setRangeFlag run a small
// lambda through the holder during the call itself, while the other setters post a lambda that
// owns its argument, so a getter called right after such a setter may still answer the old value.
// When there is no initialised pipeline, query and postSetting report it through the relay; the
// equalizer, bass and treble getters and terminateRemoteStreamAndPlay go to the holder themselves
// and stay silent. The object keeps only two references, so the holder and the relay must outlive
// it.
EngineSettings::EngineSettings(EnginePipeline& pipeline, ListenerRelay& relay)
    : mPipeline(pipeline), mRelay(relay) {}

// The optional tells whether fn ran at all, so T may itself be an optional: when a live query
// finds no live stream, answer holds an empty value, which is returned as it is without a report.
// Only the lack of an initialised pipeline leads to fallback.
template <typename T, typename F>
T EngineSettings::query(T fallback, F fn) {
  std::optional<T> answer = mPipeline.readIfInitialized(fn);
  if (answer) return std::move(*answer);
  // Outside the lock: the host may call the engine again from the report.
  mRelay.reportNotInitialized();
  return fallback;
}

// The caller learns only that nothing was posted, never how fn fared, since fn runs later. It must
// own whatever it uses, which is why the setters capture by value.
void EngineSettings::postSetting(std::function<void(AudioPipeline&)> fn) {
  if (!mPipeline.postIfInitialized(std::move(fn))) mRelay.reportNotInitialized();
}

double EngineSettings::getVolume() {
  return query<double>(0.0,
                       [](AudioPipeline& pipeline) { return pipeline.settings().getVolume(); });
}

void EngineSettings::setVolume(double volume) {
  postSetting([volume](AudioPipeline& pipeline) { pipeline.settings().setVolume(volume); });
}

int64_t EngineSettings::getPlaybackPosition() {
  return query<int64_t>(0, [](AudioPipeline& pipeline) {
    // A negative position answers 0: -40 becomes 0, while 1500 stays 1500.
    return std::max<int64_t>(pipeline.getPlaybackPosition(), 0);
  });
}

bool EngineSettings::isPaused() {
  // Whatever keeps the pipeline from playing counts as paused, not only a pause the host asked
  // for; the fallback of true agrees with that.
  return query<bool>(true, [](AudioPipeline& pipeline) { return !pipeline.isPlaying(); });
}

bool EngineSettings::getRangeFlag() {
  return query<bool>(false,
                     [](AudioPipeline& pipeline) { return pipeline.settings().getRangeFlag(); });
}

void EngineSettings::setRangeFlag(bool flag) {
  // query needs a value to tell a run from a missing pipeline, so the lambda answers true and the
  // result is dropped.
  query<bool>(false, [flag](AudioPipeline& pipeline) {
    pipeline.settings().setRangeFlag(flag);
    return true;
  });
}

int32_t EngineSettings::getCurrentTrackBitrate() {
  return query<int32_t>(
      0, [](AudioPipeline& pipeline) { return pipeline.snapshot().getCurrentTrackBitrate(); });
}

int64_t EngineSettings::getDuration() {
  return query<int64_t>(
      0, [](AudioPipeline& pipeline) { return pipeline.snapshot().getCurrentTrackDuration(); });
}

std::optional<int64_t> EngineSettings::getCurrentLivePosition() {
  return query<std::optional<int64_t>>(
      std::nullopt, [](AudioPipeline& pipeline) -> std::optional<int64_t> {
        const std::optional<int64_t> liveStart = pipeline.snapshot().getCurrentLiveStreamInfo();
        if (!liveStart) return std::nullopt;
        // The position is counted from the live start: a start of 600000 and a position of 2500
        // give 602500. A negative position counts as 0, so the answer does not fall before the
        // start.
        return *liveStart + std::max<int64_t>(pipeline.getPlaybackPosition(), 0);
      });
}

std::optional<int64_t> EngineSettings::getCurrentLiveStreamInfo() {
  return query<std::optional<int64_t>>(std::nullopt, [](AudioPipeline& pipeline) {
    return pipeline.snapshot().getCurrentLiveStreamInfo();
  });
}

void EngineSettings::setQualitySetting(QualitySetting setting) {
  postSetting(
      [setting](AudioPipeline& pipeline) { pipeline.settings().setQualitySetting(setting); });
}

QualitySetting EngineSettings::getQualitySetting() {
  // Before init the host gets kAdaptive, which it can tell from a real setting only by the failure
  // report.
  return query<QualitySetting>(QualitySetting::kAdaptive, [](AudioPipeline& pipeline) {
    return pipeline.snapshot().getQualitySetting();
  });
}

void EngineSettings::setProgressInterval(int64_t intervalMs) {
  postSetting([intervalMs](AudioPipeline& pipeline) { pipeline.setProgressInterval(intervalMs); });
}

void EngineSettings::terminateRemoteStreamAndPlay(const std::string& otherDeviceName) {
  if (!mPipeline.isInitialized()) return;
  // The name is copied into the task, as the caller's string may be gone when it runs.
  mPipeline.post([otherDeviceName](AudioPipeline& pipeline) {
    pipeline.terminateRemoteStreamAndPlay(otherDeviceName);
  });
}

int64_t EngineSettings::getProgressInterval() {
  return query<int64_t>(0, [](AudioPipeline& pipeline) { return pipeline.getProgressInterval(); });
}

void EngineSettings::setNetworkStallTimeout(int64_t timeoutMs) {
  postSetting([timeoutMs](AudioPipeline& pipeline) { pipeline.setNetworkStallTimeout(timeoutMs); });
}

bool EngineSettings::isMuted() {
  return query<bool>(false, [](AudioPipeline& pipeline) { return pipeline.settings().isMuted(); });
}

void EngineSettings::setMuted(bool muted) {
  postSetting([muted](AudioPipeline& pipeline) { pipeline.settings().setMuted(muted); });
}

void EngineSettings::setStreamOnWifiOnly(bool wifiOnly) {
  postSetting(
      [wifiOnly](AudioPipeline& pipeline) { pipeline.settings().setStreamOnWifiOnly(wifiOnly); });
}

void EngineSettings::setOfflineMode(bool offline) {
  postSetting([offline](AudioPipeline& pipeline) { pipeline.settings().setOfflineMode(offline); });
}

std::optional<EqualizerSettings> EngineSettings::getEqualizerSettings() {
  // The holder's empty optional is already the answer for no pipeline, so query and its report are
  // bypassed; the bass and treble getters do the same.
  return mPipeline.readIfInitialized(
      [](AudioPipeline& pipeline) { return pipeline.snapshot().getEqualizerSettings(); });
}

void EngineSettings::setEqualizerSettings(const std::vector<EqualizerBandGain>& gains) {
  postSetting(
      [gains](AudioPipeline& pipeline) { pipeline.settings().setEqualizerSettings(gains); });
}

void EngineSettings::setLoudnessNormalization(bool enabled) {
  postSetting([enabled](AudioPipeline& pipeline) {
    pipeline.settings().setLoudnessNormalization(enabled);
  });
}

bool EngineSettings::isLoudnessNormalizationEnabled() {
  return query<bool>(false, [](AudioPipeline& pipeline) {
    return pipeline.snapshot().isLoudnessNormalizationEnabled();
  });
}

std::optional<FrequencySettings> EngineSettings::getBassGain() {
  return mPipeline.readIfInitialized(
      [](AudioPipeline& pipeline) { return FrequencySettings(pipeline.snapshot().getBassGain()); });
}

void EngineSettings::setBassGain(int16_t gain) {
  postSetting([gain](AudioPipeline& pipeline) {
    // The gain passes through clampGain inside the task, so getBassGain can later answer another
    // value than the one given here.
    pipeline.settings().setBassGain(static_cast<int16_t>(clampGain(gain)));
  });
}

std::optional<FrequencySettings> EngineSettings::getTrebleGain() {
  return mPipeline.readIfInitialized([](AudioPipeline& pipeline) {
    return FrequencySettings(pipeline.snapshot().getTrebleGain());
  });
}

void EngineSettings::setTrebleGain(int16_t gain) {
  postSetting([gain](AudioPipeline& pipeline) {
    pipeline.settings().setTrebleGain(static_cast<int16_t>(clampGain(gain)));
  });
}

}  // namespace plenkor
