// What a protected-track test through the public API needs: the host that
// records each track's outcome and the player's configuration.
#pragma once

#include "engine/EngineTestSupport.h"
#include "support/PlaybackOutcomeHost.h"
#include "support/ProtectedZelnContent.h"

#include <plenkor/Player.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace plenkor {
namespace test {

using ProtectedPlaybackHost = PlaybackOutcomeHost;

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
