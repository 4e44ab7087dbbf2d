// The Player's settings and queries that act on the audio pipeline: a query
// reads the pipeline with its lock held shared, a setting is posted to the
// main pool; before init and after shutdown both tell the host that the
// engine is not initialised, outside the lock, and a query answers its
// fallback. Those that read the listener relay or process-wide state are
// answered by the engine itself.
//
// Threads: any of the host's threads; no lock of its own.
#pragma once

#include <plenkor/EqualizerBandGain.h>
#include <plenkor/EqualizerSettings.h>
#include <plenkor/FrequencySettings.h>
#include <plenkor/QualitySetting.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

class AudioPipeline;
class EnginePipeline;
class ListenerRelay;

class EngineSettings {
 public:
  EngineSettings(EnginePipeline& pipeline, ListenerRelay& relay);

  EngineSettings(const EngineSettings&) = delete;
  EngineSettings& operator=(const EngineSettings&) = delete;

  // Queries.
  double getVolume();
  int64_t getPlaybackPosition();
  bool isPaused();
  bool getRangeFlag();
  int32_t getCurrentTrackBitrate();
  int64_t getDuration();
  std::optional<int64_t> getCurrentLivePosition();
  std::optional<int64_t> getCurrentLiveStreamInfo();
  QualitySetting getQualitySetting();
  int64_t getProgressInterval();
  bool isMuted();
  bool isLoudnessNormalizationEnabled();
  // These three answer nothing before init, without telling the host.
  std::optional<EqualizerSettings> getEqualizerSettings();
  std::optional<FrequencySettings> getBassGain();
  std::optional<FrequencySettings> getTrebleGain();

  // Settings. setRangeFlag is made at once on the caller's thread;
  // terminateRemoteStreamAndPlay is dropped before init, without telling
  // the host.
  void setVolume(double volume);
  void setRangeFlag(bool flag);
  void setQualitySetting(QualitySetting setting);
  void setProgressInterval(int64_t intervalMs);
  void terminateRemoteStreamAndPlay(const std::string& otherDeviceName);
  void setNetworkStallTimeout(int64_t timeoutMs);
  void setMuted(bool muted);
  void setStreamOnWifiOnly(bool wifiOnly);
  void setOfflineMode(bool offline);
  void setEqualizerSettings(const std::vector<EqualizerBandGain>& gains);
  void setLoudnessNormalization(bool enabled);
  void setBassGain(int16_t gain);
  void setTrebleGain(int16_t gain);

 private:
  // Runs fn with the pipeline under its lock held shared when the engine is
  // initialised; otherwise tells the host (outside the lock) and answers
  // fallback.
  template <typename T, typename F>
  T query(T fallback, F fn);
  // Posts fn to the pipeline when the engine is initialised; otherwise
  // tells the host.
  void postSetting(std::function<void(AudioPipeline&)> fn);

  EnginePipeline& mPipeline;
  ListenerRelay& mRelay;
};

}  // namespace plenkor
