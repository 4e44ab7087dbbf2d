/*
 * Describes one database open: measures the folder's sizes, converts the status and duration, logs
 * the values and then fills all eight slots. The measuring runs on the caller's thread, inside the
 * constructor.
 */
#include "metrics/LocalStorageInitEvent.h"

#include "core/Log.h"
#include "metrics/StorageStatusText.h"
#include "storage/Filesystem.h"

#include <rocksdb/status.h>

namespace plenkor {

namespace {

// Floating-point division keeps the fraction: 1572864 bytes give 1.5.
double toMiB(uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

}  // namespace

LocalStorageInitEvent::LocalStorageInitEvent(const std::filesystem::path& folder,
                                             const std::string& version, int64_t completedCount,
                                             const rocksdb::Status& status,
                                             std::chrono::nanoseconds openDuration)
    : FlexEvent("PlenkorLocalStorageInitEvent") {
  // Both sizes start at 0, so the record has a defined value even if a measurement writes none.
  uint64_t databaseBytes = 0;
  Filesystem::getDatabaseSize(folder, databaseBytes);
  uint64_t totalBytes = 0;
  Filesystem::getFolderSize(folder, totalBytes, false);
  const std::string folderText = folder.string();
  const std::string statusText = storageStatusText(status);
  // The cast drops the fraction: 1999999 ns count as 1 ms, and an open under 1 ms as 0.
  const int64_t milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(openDuration).count();

  // The log line keeps exact bytes and nanoseconds, which the slots below reduce to MiB and whole
  // milliseconds.
  ENGINE_LOG(info) << "PlenkorLocalStorageInitEvent: " << folderText
                   << " rocksdb size(bytes): " << databaseBytes
                   << " number completed tracks(n): " << completedCount
                   << ", total size(bytes): " << totalBytes << ", db_version: " << version
                   << ", zarnel library version: " << kApplicationVersion
                   << ", error_status: " << statusText << ", open time spent "
                   << openDuration.count() << " nanoseconds == " << milliseconds << " milliseconds";

  setFlexStr1(folderText);
  setFlexStr2(version);
  setFlexStr3(kApplicationVersion);
  setFlexStr4(statusText);
  setFlexNum1(toMiB(databaseBytes));
  setFlexNum2(static_cast<double>(completedCount));
  setFlexNum3(toMiB(totalBytes));
  setFlexNum4(static_cast<double>(milliseconds));
}

}  // namespace plenkor
