/*
 * Turns the host's raw configuration into typed storage settings and compares two such settings.
 * Construction converts the text paths and fills each absent optional number with 0, so readers
 * need no presence checks. Comparison works on the converted values, so an absent number and an
 * explicit 0 count as equal.
 */
#include "storage/DownloadStorageConfig.h"

#include "storage/Filesystem.h"

#include <plenkor/DownloadCoordinatorConfig.h>

namespace plenkor {

namespace {

// Compares the stored text, which is stricter than path's own ==. That operator compares element
// by element, so "a//b" equals "a/b" there but differs here.
bool samePath(const std::filesystem::path& lhs, const std::filesystem::path& rhs) {
  return lhs.native() == rhs.native();
}

}  // namespace

DownloadStorageConfig::DownloadStorageConfig(const DownloadCoordinatorConfig& config)
    : ownedContentPath(Filesystem::toPath(config.downloadStoragePath)),
      primaryDownloadStoragePath(Filesystem::toPath(config.primaryDownloadStoragePath)),
      useReceivedFileNames(config.storageFlag),
      maxConcurrentDownloads(config.concurrentDownloadLimit),
      alternateMaxConcurrentDownloads(config.alternateConcurrentDownloadLimit),
      maximumStorageSizeMB(config.maximumStorageSizeMB),
      minimumFreeSpaceMB(config.minimumFreeSpaceMB),
      sizeLimitMB{{config.storageValue1, config.storageValue2}},
      downloadQuality(config.storageValue3),
      progressIntervalMs(config.optionalStorageValue.value_or(0)),
      maximumPageSize(config.optionalStorageCount.value_or(0)) {
  // Without a value the path keeps its default, empty, which stands for no quickplay location.
  if (config.extraDownloadStoragePath) {
    quickplayStoragePath = Filesystem::toPath(*config.extraDownloadStoragePath);
  }
  if (config.additionalDownloadStoragePaths) {
    // Host order and duplicates are kept, and both count in operator==.
    for (const std::string& path : *config.additionalDownloadStoragePaths) {
      additionalDownloadStoragePaths.push_back(Filesystem::toPath(path));
    }
  }
}

bool DownloadStorageConfig::operator==(const DownloadStorageConfig& other) const {
  // Equal sizes must be settled first, because the loop indexes both lists by the same i.
  if (additionalDownloadStoragePaths.size() != other.additionalDownloadStoragePaths.size()) {
    return false;
  }
  for (size_t i = 0; i < additionalDownloadStoragePaths.size(); ++i) {
    if (!samePath(additionalDownloadStoragePaths[i], other.additionalDownloadStoragePaths[i])) {
      return false;
    }
  }
  return samePath(ownedContentPath, other.ownedContentPath) &&
         samePath(primaryDownloadStoragePath, other.primaryDownloadStoragePath) &&
         samePath(quickplayStoragePath, other.quickplayStoragePath) &&
         useReceivedFileNames == other.useReceivedFileNames &&
         maxConcurrentDownloads == other.maxConcurrentDownloads &&
         alternateMaxConcurrentDownloads == other.alternateMaxConcurrentDownloads &&
         maximumStorageSizeMB == other.maximumStorageSizeMB &&
         minimumFreeSpaceMB == other.minimumFreeSpaceMB && sizeLimitMB == other.sizeLimitMB &&
         downloadQuality == other.downloadQuality &&
         progressIntervalMs == other.progressIntervalMs && maximumPageSize == other.maximumPageSize;
}

}  // namespace plenkor
