// The configuration the host hands to Player::init.
#pragma once

#include <plenkor/Export.h>
#include <plenkor/VexlConfig.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

// Paths are UTF-8. Init asks to exclude from backup, in this order,
// configFilePath, backupExcludedPath, storageFolder and drmFolder when set.
struct PlayerConfig {
  // The JSON settings file that init loads.
  std::string configFilePath;
  VexlConfig vexlConfig;
  // Only excluded from backup; not otherwise used.
  std::string backupExcludedPath;
  // Persistent data of the DRM module; without it init sets up no DRM.
  std::optional<std::string> drmFolder;
  // While true the pipeline sends no play, pause and stop reports to the
  // locator service.
  bool streamingConcurrencyCheck = false;
  // Root of the engine's own files (metrics store, customer record).
  std::string storageFolder;
  // 0: authorisation by access token; any other value: request signing with
  // the token and the signing key.
  int32_t authStrategy = 0;
  // Takes part in equality; the engine does not read it.
  int32_t reserved = 0;
};

// Every field, in declaration order; vexlConfig by its own operator, reserved
// included.
PLENKOR_EXPORT bool operator==(const PlayerConfig& lhs, const PlayerConfig& rhs);
PLENKOR_EXPORT bool operator!=(const PlayerConfig& lhs, const PlayerConfig& rhs);

}  // namespace plenkor
