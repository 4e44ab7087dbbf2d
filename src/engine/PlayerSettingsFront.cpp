/*
 * Passes the player's settings and queries on to the objects that answer them, keeping no values
 * of its own. Most calls go to the EngineSettings, while the Wi-Fi-only, offline-mode and
 * audio-attribute queries go to the ListenerRelay. Both are reached through pointers that
 * answerFrom stores and that are used without a null test, so answerFrom has to run before those
 * calls. The version, the log level and the customer benefits bypass both objects and need no such
 * preparation.
 */
#include "engine/PlayerSettingsFront.h"

#include "core/EngineVersion.h"
#include "core/Log.h"
#include "engine/EngineSettings.h"
#include "engine/ListenerRelay.h"
#include "services/CustomerSubscription.h"

#include <optional>
#include <string>
#include <vector>

namespace plenkor {

// Stores plain addresses without taking ownership, so both objects must outlive every later call
// made through this front. A second call redirects all later calls to the new pair.
void PlayerSettingsFront::answerFrom(EngineSettings& settings, ListenerRelay& relay) {
  mSettings = &settings;
  mRelay = &relay;
}

double PlayerSettingsFront::getVolume() { return mSettings->getVolume(); }

void PlayerSettingsFront::setVolume(double volume) { mSettings->setVolume(volume); }

int64_t PlayerSettingsFront::getPlaybackPosition() { return mSettings->getPlaybackPosition(); }

bool PlayerSettingsFront::isPaused() { return mSettings->isPaused(); }

bool PlayerSettingsFront::getRangeFlag() { return mSettings->getRangeFlag(); }

void PlayerSettingsFront::setRangeFlag(bool flag) { mSettings->setRangeFlag(flag); }

int32_t PlayerSettingsFront::getCurrentTrackBitrate() {
  return mSettings->getCurrentTrackBitrate();
}

std::string PlayerSettingsFront::getVersion() { return kEngineVersion; }

int64_t PlayerSettingsFront::getDuration() { return mSettings->getDuration(); }

// An empty optional is passed on unchanged, so the caller has to test for it.
std::optional<int64_t> PlayerSettingsFront::getCurrentLivePosition() {
  return mSettings->getCurrentLivePosition();
}

std::optional<int64_t> PlayerSettingsFront::getCurrentLiveStreamInfo() {
  return mSettings->getCurrentLiveStreamInfo();
}

// Goes straight to the Log singleton, so a change made here applies to the whole process, not just
// to this player.
PlayerLogLevel PlayerSettingsFront::getLogLevel() { return Log::instance().getLogLevel(); }

void PlayerSettingsFront::setLogLevel(PlayerLogLevel level) { Log::instance().setLogLevel(level); }

void PlayerSettingsFront::setQualitySetting(QualitySetting setting) {
  mSettings->setQualitySetting(setting);
}

QualitySetting PlayerSettingsFront::getQualitySetting() { return mSettings->getQualitySetting(); }

void PlayerSettingsFront::setProgressInterval(int64_t intervalMs) {
  mSettings->setProgressInterval(intervalMs);
}

void PlayerSettingsFront::terminateRemoteStreamAndPlay(const std::string& otherDeviceName) {
  mSettings->terminateRemoteStreamAndPlay(otherDeviceName);
}

int64_t PlayerSettingsFront::getProgressInterval() { return mSettings->getProgressInterval(); }

void PlayerSettingsFront::setNetworkStallTimeout(int64_t timeoutMs) {
  mSettings->setNetworkStallTimeout(timeoutMs);
}

bool PlayerSettingsFront::isMuted() { return mSettings->isMuted(); }

void PlayerSettingsFront::setMuted(bool muted) { mSettings->setMuted(muted); }

void PlayerSettingsFront::setStreamOnWifiOnly(bool wifiOnly) {
  mSettings->setStreamOnWifiOnly(wifiOnly);
}

// The setter writes through mSettings but the query reads mRelay, so a new value shows here only
// once the relay holds it. Offline mode is split in the same way.
bool PlayerSettingsFront::isStreamOnWifiOnly() { return mRelay->isStreamOnWifiOnly(); }

void PlayerSettingsFront::setOfflineMode(bool offline) { mSettings->setOfflineMode(offline); }

bool PlayerSettingsFront::isOfflineMode() { return mRelay->isOfflineMode(); }

std::optional<EqualizerSettings> PlayerSettingsFront::getEqualizerSettings() {
  return mSettings->getEqualizerSettings();
}

void PlayerSettingsFront::setEqualizerSettings(const std::vector<EqualizerBandGain>& gains) {
  mSettings->setEqualizerSettings(gains);
}

void PlayerSettingsFront::setLoudnessNormalization(bool enabled) {
  mSettings->setLoudnessNormalization(enabled);
}

bool PlayerSettingsFront::isLoudnessNormalizationEnabled() {
  return mSettings->isLoudnessNormalizationEnabled();
}

std::optional<FrequencySettings> PlayerSettingsFront::getBassGain() {
  return mSettings->getBassGain();
}

// Passes the gain on as given; no limit is applied at this level, and the same holds for treble.
void PlayerSettingsFront::setBassGain(int16_t gain) { mSettings->setBassGain(gain); }

std::optional<FrequencySettings> PlayerSettingsFront::getTrebleGain() {
  return mSettings->getTrebleGain();
}

void PlayerSettingsFront::setTrebleGain(int16_t gain) { mSettings->setTrebleGain(gain); }

// Takes one field from the full attributes, so it depends on mRelay, not on mSettings.
DeviceCapability PlayerSettingsFront::getDeviceCapability() {
  return getAudioAttributes().deviceCapability;
}

AudioAttributes PlayerSettingsFront::getAudioAttributes() { return mRelay->getAudioAttributes(); }

// Reduces each number to a yes or no, so (1, 0, 5) becomes true, false, true.
void PlayerSettingsFront::setCustomerBenefits(int32_t first, int32_t second, int32_t third) {
  CustomerSubscription::setCustomerBenefits(first != 0, second != 0, third != 0);
}

}  // namespace plenkor
