// The settings and queries of the Player interface, answered from the jobs
// that keep them: the pipeline's settings and state (EngineSettings), what
// the listener relay last heard (ListenerRelay) and the process-wide log,
// version and subscription. PlaybackEngine, which owns those jobs, builds on
// it and answers life, commands and credentials itself.
//
// Threads: any host thread; the jobs are handed over once by the engine's
// constructor and kept, and each job's header gives its own rules.
#pragma once

#include <plenkor/Player.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

class EngineSettings;
class ListenerRelay;

class PlayerSettingsFront : public Player {
 public:
  double getVolume() override;
  void setVolume(double volume) override;
  int64_t getPlaybackPosition() override;
  bool isPaused() override;
  bool getRangeFlag() override;
  void setRangeFlag(bool flag) override;
  int32_t getCurrentTrackBitrate() override;
  std::string getVersion() override;
  int64_t getDuration() override;
  std::optional<int64_t> getCurrentLivePosition() override;
  std::optional<int64_t> getCurrentLiveStreamInfo() override;
  PlayerLogLevel getLogLevel() override;
  void setLogLevel(PlayerLogLevel level) override;
  void setQualitySetting(QualitySetting setting) override;
  QualitySetting getQualitySetting() override;
  void setProgressInterval(int64_t intervalMs) override;
  void terminateRemoteStreamAndPlay(const std::string& otherDeviceName) override;
  int64_t getProgressInterval() override;
  void setNetworkStallTimeout(int64_t timeoutMs) override;
  bool isMuted() override;
  void setMuted(bool muted) override;
  void setStreamOnWifiOnly(bool wifiOnly) override;
  bool isStreamOnWifiOnly() override;
  void setOfflineMode(bool offline) override;
  bool isOfflineMode() override;
  std::optional<EqualizerSettings> getEqualizerSettings() override;
  void setEqualizerSettings(const std::vector<EqualizerBandGain>& gains) override;
  void setLoudnessNormalization(bool enabled) override;
  bool isLoudnessNormalizationEnabled() override;
  std::optional<FrequencySettings> getBassGain() override;
  void setBassGain(int16_t gain) override;
  std::optional<FrequencySettings> getTrebleGain() override;
  void setTrebleGain(int16_t gain) override;
  DeviceCapability getDeviceCapability() override;
  AudioAttributes getAudioAttributes() override;
  void setCustomerBenefits(int32_t first, int32_t second, int32_t third) override;

 protected:
  PlayerSettingsFront() = default;
  // The jobs that answer; handed over once, by the constructor of the
  // engine that owns them, before any Player call can come.
  void answerFrom(EngineSettings& settings, ListenerRelay& relay);

 private:
  EngineSettings* mSettings = nullptr;
  ListenerRelay* mRelay = nullptr;
};

}  // namespace plenkor
