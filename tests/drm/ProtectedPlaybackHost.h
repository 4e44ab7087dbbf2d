// A host for protected tracks played through the public API: it records
// whether each track finished or failed and the engine's error lines.
#pragma once

#include "engine/EngineTestSupport.h"
#include "support/ProtectedZelnContent.h"

#include <plenkor/LoggingListener.h>
#include <plenkor/PlaybackListener.h>
#include <plenkor/Player.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace plenkor {
namespace test {

// Whether the track finished or failed, and the engine's error records (to
// say why when it did not finish).
class ProtectedPlaybackHost : public PlaybackListener, public LoggingListener {
 public:
  void finishedPlayback(int32_t sequenceId) override { note("finished " + std::to_string(sequenceId)); }
  void trackInitFailed(int32_t sequenceId, const EngineError& error) override {
    note("init failed " + std::to_string(sequenceId) + ": " + error.description);
  }
  void trackPlaybackFailed(int32_t sequenceId, const EngineError& error) override {
    note("playback failed " + std::to_string(sequenceId) + ": " + error.description);
  }
  void logMessage(std::int64_t, PlayerLogLevel level, const std::string& message, const std::string&) override {
    if (level < PlayerLogLevel::Error) return;
    std::lock_guard<std::mutex> lock(mMutex);
    mErrors += message + "\n";
  }

  void startedPlayback(int32_t) override {}
  void playbackPaused(bool) override {}
  void skippedToNextTrack(int32_t, int32_t) override {}
  void playbackStalled(bool, int32_t) override {}
  void seekFinished(int64_t) override {}
  void seekFailed(const EngineError&) override {}
  void liveStreamUpdated(int64_t) override {}
  void playbackProgressed(int32_t, int64_t) override {}
  void prebufferChanged(int32_t, int64_t, int64_t) override {}
  void mutedChanged(bool) override {}
  void playbackVolumeChanged(double) override {}
  void equalizerSettingsChanged(const EqualizerSettings&, bool) override {}
  void bassSettingsChanged(const FrequencySettings&, bool) override {}
  void trebleSettingsChanged(const FrequencySettings&, bool) override {}
  void audioAttributesChanged(const AudioAttributes&) override {}

  // The first outcome ("finished <id>", "... failed <id>: ..."); empty when
  // none came in time.
  std::string awaitOutcome() {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, std::chrono::seconds(60), [this] { return !mOutcomes.empty(); });
    return mOutcomes.empty() ? std::string() : mOutcomes.front();
  }
  std::string errors() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mErrors;
  }

 private:
  void note(const std::string& outcome) {
    std::lock_guard<std::mutex> lock(mMutex);
    mOutcomes.push_back(outcome);
    mChanged.notify_all();
  }

  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mOutcomes;
  std::string mErrors;
};

// The player configuration of a protected-track test: its settings file in
// `folder`, a storage folder with a DRM folder inside, and a customer of
// "MKT-US" in "US".
inline PlayerConfig protectedPlayerConfig(const std::filesystem::path& folder, const std::string& settingsJson) {
  PlayerConfig config;
  config.configFilePath = (folder / "settings.json").string();
  std::ofstream(config.configFilePath, std::ios::binary | std::ios::trunc) << settingsJson;
  config.storageFolder = (folder / "storage").string();
  std::filesystem::create_directories(config.storageFolder);
  config.drmFolder = (folder / "storage" / "DRM").string();
  config.vexlConfig.customerId = "customer-1";
  config.vexlConfig.deviceTypeId = "device-type-1";
  config.vexlConfig.deviceId = "device-1";
  config.vexlConfig.appVersion = "1.0.0";
  config.vexlConfig.marketplaceId = "MKT-US";
  config.vexlConfig.musicTerritory = "US";
  return config;
}

}  // namespace test
}  // namespace plenkor
