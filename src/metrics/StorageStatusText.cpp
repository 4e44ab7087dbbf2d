/*
 * Reduces a database status to a short label, testing success first, then one IO message, then the
 * subcode.
 */
#include "metrics/StorageStatusText.h"

#include <rocksdb/status.h>

#include <algorithm>
#include <cctype>

namespace plenkor {

std::string storageStatusText(rocksdb::Status status) {
  if (status.ok()) return "Ok";
  // This case is recognised by its message alone, so it must be tested before the subcode decides
  // the label.
  if (status.code() == rocksdb::Status::kIOError) {
    std::string message = status.ToString();
    // The unsigned parameter matters: std::tolower is undefined for negative char values.
    std::transform(message.begin(), message.end(), message.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (message.find("too many open files") != std::string::npos) return "TooManyOpenFiles";
  }
  switch (status.subcode()) {
    case rocksdb::Status::kMutexTimeout:
      return "MutexTimeout";
    case rocksdb::Status::kLockTimeout:
      return "LockTimeout";
    case rocksdb::Status::kLockLimit:
      return "LockLimit";
    case rocksdb::Status::kNoSpace:
      return "NoSpace";
    case rocksdb::Status::kDeadlock:
      return "DeadLock";
    case rocksdb::Status::kStaleFile:
      return "StaleFile";
    case rocksdb::Status::kMemoryLimit:
      return "MemoryLimit";
    case rocksdb::Status::kSpaceLimit:
      return "SpaceLimit";
    default:
      // A failure without a subcode also ends here, as "Others_0".
      return "Others_" + std::to_string(static_cast<int>(status.subcode()));
  }
}

}  // namespace plenkor
