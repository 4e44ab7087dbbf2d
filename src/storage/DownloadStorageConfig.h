// The download coordinator's storage and scheduling settings, taken from the
// host's DownloadCoordinatorConfig.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace plenkor {

struct DownloadCoordinatorConfig;

struct DownloadStorageConfig {
  DownloadStorageConfig() = default;
  // Field by field, by position (the public record's comments give the
  // meanings). Throws std::range_error("bad conversion") for a path that is
  // not UTF-8.
  explicit DownloadStorageConfig(const DownloadCoordinatorConfig& config);

  // Folder of owned-content (single file) downloads.
  std::filesystem::path ownedContentPath;
  // The primary download location.
  std::filesystem::path primaryDownloadStoragePath;
  // The quickplay location; empty when there is none.
  std::filesystem::path quickplayStoragePath;
  std::vector<std::filesystem::path> additionalDownloadStoragePaths;
  // A finished owned-content file takes the name the library service gave it.
  bool useReceivedFileNames = false;
  int32_t maxConcurrentDownloads = 0;
  // Compared and copied; no scheduling rule reads it.
  int32_t alternateMaxConcurrentDownloads = 0;
  int64_t maximumStorageSizeMB = 0;
  // Free space that must remain on the device.
  int64_t minimumFreeSpaceMB = 0;
  // A further size in MB, carried as the public record's two int32 values;
  // compared and copied, read by nothing.
  std::array<int32_t, 2> sizeLimitMB{{0, 0}};
  // 0 to 3; see DownloadQualitySelector::create.
  int32_t downloadQuality = 0;
  // Least time between two progress notifications of one download.
  int64_t progressIntervalMs = 0;
  // Cap on the page size of the stores' paged queries; 0 or less: no cap.
  int32_t maximumPageSize = 0;

  // Every field; the additional paths in order, the paths exactly.
  bool operator==(const DownloadStorageConfig& other) const;
  bool operator!=(const DownloadStorageConfig& other) const { return !(*this == other); }
};

}  // namespace plenkor
