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
  // Folder of owned-content (single file) downloads.
  std::string downloadStoragePath;
  // The primary download location.
  std::string primaryDownloadStoragePath;
  // The quickplay location; used only when present.
  std::optional<std::string> extraDownloadStoragePath;
  // Further download locations; those whose folder exists are used.
  std::optional<std::vector<std::string>> additionalDownloadStoragePaths;
  // Least milliseconds between two progress notifications of one download.
  std::optional<int64_t> optionalStorageValue;
  // A finished owned-content file takes the file name the library service
  // reports.
  bool storageFlag = false;
  // Downloads that may run at once, normally and in the alternate limit mode.
  int32_t concurrentDownloadLimit = 0;
  int32_t alternateConcurrentDownloadLimit = 0;
  int64_t maximumStorageSizeMB = 0;
  // Free disk space to keep.
  int64_t minimumFreeSpaceMB = 0;
  // Together a further size limit in MB; read by nothing.
  int32_t storageValue1 = 0;
  int32_t storageValue2 = 0;
  // Cap on the number of entries one page of the stored-track listings
  // holds; at most the configured page size, absent or 0 for no cap.
  std::optional<int32_t> optionalStorageCount;
  // Download quality: 0 or 1 the best available, 2 standard (High), 3 saver
  // (the lowest).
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
