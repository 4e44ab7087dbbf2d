// One download store as the coordinator's storage queries report it.
#pragma once

#include <cstdint>
#include <string>

namespace plenkor {

struct StorageInfo {
  // The database's size in whole MB, rounded up, or the folder's size in
  // bytes, as the query says.
  uint64_t size = 0;
  // The store's folder, UTF-8.
  std::string path;
  int32_t completedTrackCount = 0;
};

}  // namespace plenkor
