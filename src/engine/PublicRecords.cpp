// Equality of the public records: every field takes part, in declaration
// order, so that a host can tell whether a configuration changed.
#include <plenkor/AudioAttributes.h>
#include <plenkor/ClientInfo.h>
#include <plenkor/DeviceCapability.h>
#include <plenkor/DownloadCoordinatorConfig.h>
#include <plenkor/PlayerConfig.h>
#include <plenkor/VexlConfig.h>

namespace plenkor {

// The && chain stops at the first difference, so the order of the tests affects only the cost, not
// the answer. A field added to the record must be added here too, or two records that differ only
// in that field would still count as equal.
bool operator==(const DeviceCapability& lhs, const DeviceCapability& rhs) {
  return lhs.supportsUHD == rhs.supportsUHD && lhs.maxBitDepth == rhs.maxBitDepth &&
         lhs.maxSampleRate == rhs.maxSampleRate;
}

// Derived from == instead of listing the fields again, so the two operators cannot disagree and a
// new field needs adding in one place only.
bool operator!=(const DeviceCapability& lhs, const DeviceCapability& rhs) { return !(lhs == rhs); }

// The best-available fields count as much as the current ones: with bitDepth 16 on both sides, a
// bestAvailableBitDepth of 16 against 24 makes the records unequal. deviceCapability is compared
// by its own ==, so a difference inside it also shows here.
bool operator==(const AudioAttributes& lhs, const AudioAttributes& rhs) {
  return lhs.audioQuality == rhs.audioQuality && lhs.bitrate == rhs.bitrate &&
         lhs.bitDepth == rhs.bitDepth && lhs.sampleRate == rhs.sampleRate &&
         lhs.bestAvailableBitDepth == rhs.bestAvailableBitDepth &&
         lhs.bestAvailableSampleRate == rhs.bestAvailableSampleRate &&
         lhs.bestAvailableAudioQuality == rhs.bestAvailableAudioQuality &&
         lhs.deviceCapability == rhs.deviceCapability && lhs.downloadedTrack == rhs.downloadedTrack;
}

bool operator!=(const AudioAttributes& lhs, const AudioAttributes& rhs) { return !(lhs == rhs); }

bool operator==(const ClientInfo& lhs, const ClientInfo& rhs) {
  return lhs.versionId == rhs.versionId && lhs.osVersion == rhs.osVersion &&
         lhs.deviceDescription == rhs.deviceDescription && lhs.deviceCategory == rhs.deviceCategory;
}

bool operator!=(const ClientInfo& lhs, const ClientInfo& rhs) { return !(lhs == rhs); }

// Equality needs the whole set to match: the same deviceId under another customerId is a different
// configuration, and so is a change of flag alone.
bool operator==(const VexlConfig& lhs, const VexlConfig& rhs) {
  return lhs.customerId == rhs.customerId && lhs.deviceTypeId == rhs.deviceTypeId &&
         lhs.deviceId == rhs.deviceId && lhs.appVersion == rhs.appVersion &&
         lhs.marketplaceId == rhs.marketplaceId && lhs.musicTerritory == rhs.musicTerritory &&
         lhs.flag == rhs.flag;
}

bool operator!=(const VexlConfig& lhs, const VexlConfig& rhs) { return !(lhs == rhs); }

// std::optional's own comparison is the rule wanted: both absent is equal,
// one absent is unequal, both present compares the values (a list element by
// element, in order).
bool operator==(const PlayerConfig& lhs, const PlayerConfig& rhs) {
  // vexlConfig is compared through its own ==, so a changed musicTerritory inside it is enough to
  // make the whole configuration unequal.
  return lhs.configFilePath == rhs.configFilePath && lhs.vexlConfig == rhs.vexlConfig &&
         lhs.backupExcludedPath == rhs.backupExcludedPath && lhs.drmFolder == rhs.drmFolder &&
         lhs.streamingConcurrencyCheck == rhs.streamingConcurrencyCheck &&
         lhs.storageFolder == rhs.storageFolder && lhs.authStrategy == rhs.authStrategy &&
         lhs.reserved == rhs.reserved;
}

bool operator!=(const PlayerConfig& lhs, const PlayerConfig& rhs) { return !(lhs == rhs); }

bool operator==(const DownloadCoordinatorConfig& lhs, const DownloadCoordinatorConfig& rhs) {
  // Absent and zero stay distinct: an absent optionalStorageCount against one holding 0 is
  // unequal, although an absent number is passed on as 0. Likewise an absent path list differs
  // from a present but empty one.
  return lhs.downloadStoragePath == rhs.downloadStoragePath &&
         lhs.primaryDownloadStoragePath == rhs.primaryDownloadStoragePath &&
         lhs.extraDownloadStoragePath == rhs.extraDownloadStoragePath &&
         lhs.additionalDownloadStoragePaths == rhs.additionalDownloadStoragePaths &&
         lhs.optionalStorageValue == rhs.optionalStorageValue &&
         lhs.storageFlag == rhs.storageFlag &&
         lhs.concurrentDownloadLimit == rhs.concurrentDownloadLimit &&
         lhs.alternateConcurrentDownloadLimit == rhs.alternateConcurrentDownloadLimit &&
         lhs.maximumStorageSizeMB == rhs.maximumStorageSizeMB &&
         lhs.minimumFreeSpaceMB == rhs.minimumFreeSpaceMB &&
         lhs.storageValue1 == rhs.storageValue1 && lhs.storageValue2 == rhs.storageValue2 &&
         lhs.optionalStorageCount == rhs.optionalStorageCount &&
         lhs.storageValue3 == rhs.storageValue3;
}

bool operator!=(const DownloadCoordinatorConfig& lhs, const DownloadCoordinatorConfig& rhs) {
  return !(lhs == rhs);
}

}  // namespace plenkor
