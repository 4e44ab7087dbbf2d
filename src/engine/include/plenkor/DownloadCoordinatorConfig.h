// The configuration of the download coordinator.
#pragma once

#include <plenkor/Export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

// Handed to Player::createDownloadCoordinator and to the coordinator's
// configuration update. Paths are UTF-8; an absent optional number is passed
// on as 0.
struct DownloadCoordinatorConfig {
  std::string downloadStoragePath;
  std::string primaryDownloadStoragePath;
  // Used only when present.
  std::optional<std::string> extraDownloadStoragePath;
  std::optional<std::vector<std::string>> additionalDownloadStoragePaths;
  std::optional<int64_t> optionalStorageValue;
  bool storageFlag = false;
  // Downloads that may run at once, normally and in the alternate limit mode.
  int32_t concurrentDownloadLimit = 0;
  int32_t alternateConcurrentDownloadLimit = 0;
  int64_t maximumStorageSizeMB = 0;
  // Free disk space to keep.
  int64_t minimumFreeSpaceMB = 0;
  int32_t storageValue1 = 0;
  int32_t storageValue2 = 0;
  std::optional<int32_t> optionalStorageCount;
  int32_t storageValue3 = 0;
};

// Every field, in declaration order. Optionals are equal when both are absent
// or both hold equal values; the path list compares element by element, in
// order.
PLENKOR_EXPORT bool operator==(const DownloadCoordinatorConfig& lhs,
                               const DownloadCoordinatorConfig& rhs);
PLENKOR_EXPORT bool operator!=(const DownloadCoordinatorConfig& lhs,
                               const DownloadCoordinatorConfig& rhs);

}  // namespace plenkor
