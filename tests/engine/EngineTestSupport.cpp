#include "engine/EngineTestSupport.h"

#include "config/Config.h"
#include "core/Broker.h"
#include "drm/DRMSessionFactory.h"
#include "metrics/Metrics.h"
#include "network/Client.h"
#include "network/NetworkStatus.h"
#include "platform/audio/AudioDeviceBackend.h"
#include "services/Authenticator.h"
#include "services/CustomerSubscription.h"

#include <plenkor/PlayerFactory.h>

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace plenkor {
namespace test {

void RecordingLoggingListener::logMessage(std::int64_t, PlayerLogLevel, const std::string& message,
                                          const std::string&) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.push_back({message, Dispatcher::currentPoolType()});
  }
  if (throwOnEveryCall) throw std::runtime_error("logging listener failed");
}

std::vector<LoggedRecord> RecordingLoggingListener::records() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRecords;
}

std::vector<LoggedRecord> RecordingLoggingListener::containing(const std::string& text) const {
  std::vector<LoggedRecord> found;
  for (const LoggedRecord& record : records()) {
    if (record.message.find(text) != std::string::npos) found.push_back(record);
  }
  return found;
}

void RecordingPlaybackListener::trackPlaybackFailed(int32_t sequenceId, const EngineError& error) {
  std::lock_guard<std::mutex> lock(mMutex);
  mFailures.push_back({sequenceId, error.code, Dispatcher::currentPoolType()});
}

void RecordingPlaybackListener::playbackProgressed(int32_t sequenceId, int64_t positionMs) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRelayed.push_back("progress " + std::to_string(sequenceId) + " " + std::to_string(positionMs) +
                     " on " + Dispatcher::poolTypeName(Dispatcher::currentPoolType()));
}

void RecordingPlaybackListener::mutedChanged(bool muted) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRelayed.push_back(std::string("muted ") + (muted ? "1" : "0") + " on " +
                     Dispatcher::poolTypeName(Dispatcher::currentPoolType()));
}

std::vector<PlaybackFailure> RecordingPlaybackListener::failures() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFailures;
}

std::vector<std::string> RecordingPlaybackListener::relayed() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mRelayed;
}

void StaticNetworkStatusProvider::startMonitoring(
    const std::shared_ptr<NetworkReachabilityNotifier>& notifier) {
  std::lock_guard<std::mutex> lock(mMutex);
  mNotifier = notifier;
}

void StaticNetworkStatusProvider::stopMonitoring() {
  std::lock_guard<std::mutex> lock(mMutex);
  mNotifier.reset();
}

bool StaticNetworkStatusProvider::isMonitoring() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mNotifier != nullptr;
}

std::string minimalSettings() {
  return R"({"zarnel": {"belvo": {"endpoint": "http://127.0.0.1:1/"},
                        "network": {"retryPolicy": {"streaming": {"maxTimeMS": 0}}}}})";
}

void EngineFixture::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "plenkor-engine-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  mDirectory = pattern;
  mAudio = VirtualAudioSystem::create(VirtualAudioSystem::Options{});
  std::shared_ptr<VirtualAudioSystem> audio = mAudio;
  AudioDeviceBackend::setFactoryForTesting([audio] { return audio; });
  mPlaybackListener = std::make_shared<RecordingPlaybackListener>();
  mLoggingListener = std::make_shared<RecordingLoggingListener>();
  mNetworkProvider = std::make_shared<StaticNetworkStatusProvider>();
}

void EngineFixture::TearDown() {
  shutdownEverything();
  AudioDeviceBackend::setFactoryForTesting({});
  std::error_code ignored;
  std::filesystem::remove_all(mDirectory, ignored);
}

std::shared_ptr<Player> EngineFixture::createPlayer() {
  return PlayerFactory::create(mPlaybackListener, mLoggingListener,
                               std::make_shared<SilentMetricsListener>(),
                               std::make_shared<SilentAuthenticationListener>(),
                               std::make_shared<SilentConcurrencyListener>(), mNetworkProvider);
}

PlayerConfig EngineFixture::makeConfig(const std::string& settingsJson) {
  PlayerConfig config;
  config.configFilePath = (mDirectory / "settings.json").string();
  if (!settingsJson.empty()) {
    std::ofstream out(config.configFilePath, std::ios::binary | std::ios::trunc);
    out << settingsJson;
  }
  config.storageFolder = (mDirectory / "storage").string();
  std::filesystem::create_directories(config.storageFolder);
  config.backupExcludedPath = (mDirectory / "backup").string();
  config.vexlConfig.customerId = "customer-1";
  config.vexlConfig.deviceTypeId = "device-type-1";
  config.vexlConfig.deviceId = "device-1";
  config.vexlConfig.appVersion = "1.0.0";
  config.vexlConfig.marketplaceId = Config::getSupportedMarketplaceIds().front();
  config.vexlConfig.musicTerritory = "US";
  return config;
}

void EngineFixture::shutdownEverything() {
  for (Dispatcher::PoolType type :
       {Dispatcher::kMainThread, Dispatcher::kIOThread, Dispatcher::kApplicationCallbackThread,
        Dispatcher::kDRMThread}) {
    try {
      Dispatcher::destroyPool(type);
    } catch (const Dispatcher::InvalidThreadException&) {
      // Never created by this test.
    }
  }
  Dispatcher::shutdown();
  mPlayer.reset();
  Config::shutdown();
  mNetworkProvider->stopMonitoring();
  NetworkStatus::shutdown();
  Http::Client::shutdown();
  Metrics::shutdown();
  if (CustomerSubscription::isInitialized()) CustomerSubscription::shutdown();
  Authenticator::destroy();
  DRMSessionFactory::shutdown();
  Broker::shutdown();
}

}  // namespace test
}  // namespace plenkor
