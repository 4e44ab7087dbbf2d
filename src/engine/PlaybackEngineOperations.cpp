// The Player operations the engine hands to its jobs: the commands to
// EngineCommands, the settings and queries on the pipeline to EngineSettings,
// the credentials to EngineServices, reset to PipelineReset and shutdown,
// checked for its thread, to EngineShutdown. The engine answers the rest
// itself, from the listener relay, the queue size hint and the process-wide
// log and subscription.
#include "engine/PlaybackEngine.h"

#include "core/Dispatcher.h"
#include "core/EngineVersion.h"
#include "core/HeldOwnerScope.h"
#include "core/Log.h"
#include "engine/EngineCommands.h"
#include "engine/EnginePipeline.h"
#include "engine/EngineServices.h"
#include "engine/EngineSettings.h"
#include "engine/EngineShutdown.h"
#include "engine/ListenerRelay.h"
#include "engine/PipelineReset.h"
#include "services/CustomerSubscription.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

// ---------------------------------------------------------------------------
// Commands

TrackListResult PlaybackEngine::play(const std::vector<std::string>& tracks) {
  return mCommands->play(tracks);
}

TrackListResult PlaybackEngine::prebuffer(const std::vector<std::string>& tracks) {
  return mCommands->prebuffer(tracks);
}

TrackListResult PlaybackEngine::enqueue(const SequenceEntry& anchor,
                                        const std::vector<std::string>& tracks) {
  return mCommands->enqueue(anchor, tracks);
}

void PlaybackEngine::skipToTrack(const SequenceEntry& target) { mCommands->skipToTrack(target); }

void PlaybackEngine::seek(const SequenceEntry& target, int64_t positionMs) {
  mCommands->seek(target, positionMs);
}

EngineError PlaybackEngine::setPaused(bool paused) { return mCommands->setPaused(paused); }

// ---------------------------------------------------------------------------
// Credentials, reset and shutdown

void PlaybackEngine::refreshCredentials() { mServices->refreshCredentials(); }

void PlaybackEngine::clearCredentials() { mServices->clearCredentials(); }

void PlaybackEngine::reset() {
  if (!mPipeline->isInitialized()) {
    mRelay->reportNotInitialized();
    return;
  }
  // A reset whose work threw never hears its end: it is over all the same,
  // or every later reset would be refused as one still running, and the
  // host hears the track it was to stop fail.
  const HeldOwnerScope owner(
      mCommands->commandOwner("reset", [this, fail = mCommands->failCurrentTrack()] {
        mReset->onFinished();
        fail();
      }));
  mReset->request();
}

void PlaybackEngine::shutdown(std::optional<bool> purgeCustomerData) {
  // Shutdown waits for the main and callback pools and then joins them: on
  // one of the engine's own threads it would wait for itself.
  if (Dispatcher::currentPoolType() != Dispatcher::kUntrackedThread) {
    ENGINE_LOG(error) << "Shutdown refused: called on the engine's thread "
                      << Dispatcher::poolTypeName(Dispatcher::currentPoolType())
                      << "; it must be called from a thread of the host";
    return;
  }
  MutexLock lock(mLifecycleMutex);
  if (mShutdown->hasRun()) return;
  mShutdown->run(purgeCustomerData);
}

// ---------------------------------------------------------------------------
// Settings and queries

double PlaybackEngine::getVolume() { return mSettings->getVolume(); }

void PlaybackEngine::setVolume(double volume) { mSettings->setVolume(volume); }

int32_t PlaybackEngine::getQueueSizeHint() { return mQueueSizeHint.load(); }

int64_t PlaybackEngine::getPlaybackPosition() { return mSettings->getPlaybackPosition(); }

bool PlaybackEngine::isPaused() { return mSettings->isPaused(); }

bool PlaybackEngine::getRangeFlag() { return mSettings->getRangeFlag(); }

void PlaybackEngine::setRangeFlag(bool flag) { mSettings->setRangeFlag(flag); }

int32_t PlaybackEngine::getCurrentTrackBitrate() { return mSettings->getCurrentTrackBitrate(); }

std::string PlaybackEngine::getVersion() { return kEngineVersion; }

int64_t PlaybackEngine::getDuration() { return mSettings->getDuration(); }

std::optional<int64_t> PlaybackEngine::getCurrentLivePosition() {
  return mSettings->getCurrentLivePosition();
}

std::optional<int64_t> PlaybackEngine::getCurrentLiveStreamInfo() {
  return mSettings->getCurrentLiveStreamInfo();
}

PlayerLogLevel PlaybackEngine::getLogLevel() { return Log::instance().getLogLevel(); }

void PlaybackEngine::setLogLevel(PlayerLogLevel level) { Log::instance().setLogLevel(level); }

void PlaybackEngine::setQualitySetting(QualitySetting setting) {
  mSettings->setQualitySetting(setting);
}

QualitySetting PlaybackEngine::getQualitySetting() { return mSettings->getQualitySetting(); }

void PlaybackEngine::setProgressInterval(int64_t intervalMs) {
  mSettings->setProgressInterval(intervalMs);
}

void PlaybackEngine::terminateRemoteStreamAndPlay(const std::string& otherDeviceName) {
  mSettings->terminateRemoteStreamAndPlay(otherDeviceName);
}

int64_t PlaybackEngine::getProgressInterval() { return mSettings->getProgressInterval(); }

void PlaybackEngine::setNetworkStallTimeout(int64_t timeoutMs) {
  mSettings->setNetworkStallTimeout(timeoutMs);
}

bool PlaybackEngine::isMuted() { return mSettings->isMuted(); }

void PlaybackEngine::setMuted(bool muted) { mSettings->setMuted(muted); }

void PlaybackEngine::setStreamOnWifiOnly(bool wifiOnly) {
  mSettings->setStreamOnWifiOnly(wifiOnly);
}

bool PlaybackEngine::isStreamOnWifiOnly() { return mRelay->isStreamOnWifiOnly(); }

void PlaybackEngine::setOfflineMode(bool offline) { mSettings->setOfflineMode(offline); }

bool PlaybackEngine::isOfflineMode() { return mRelay->isOfflineMode(); }

std::optional<EqualizerSettings> PlaybackEngine::getEqualizerSettings() {
  return mSettings->getEqualizerSettings();
}

void PlaybackEngine::setEqualizerSettings(const std::vector<EqualizerBandGain>& gains) {
  mSettings->setEqualizerSettings(gains);
}

void PlaybackEngine::setLoudnessNormalization(bool enabled) {
  mSettings->setLoudnessNormalization(enabled);
}

bool PlaybackEngine::isLoudnessNormalizationEnabled() {
  return mSettings->isLoudnessNormalizationEnabled();
}

std::optional<FrequencySettings> PlaybackEngine::getBassGain() { return mSettings->getBassGain(); }

void PlaybackEngine::setBassGain(int16_t gain) { mSettings->setBassGain(gain); }

std::optional<FrequencySettings> PlaybackEngine::getTrebleGain() {
  return mSettings->getTrebleGain();
}

void PlaybackEngine::setTrebleGain(int16_t gain) { mSettings->setTrebleGain(gain); }

DeviceCapability PlaybackEngine::getDeviceCapability() {
  return getAudioAttributes().deviceCapability;
}

AudioAttributes PlaybackEngine::getAudioAttributes() { return mRelay->getAudioAttributes(); }

void PlaybackEngine::setCustomerBenefits(int32_t first, int32_t second, int32_t third) {
  CustomerSubscription::setCustomerBenefits(first != 0, second != 0, third != 0);
}

}  // namespace plenkor
