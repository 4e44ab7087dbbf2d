// What the source files of LocalStorage share: the name ending of a segment
// value being written and the helpers more than one of them needs. Only those
// files include it.
#pragma once

#include <rocksdb/options.h>

#include <cstdint>

namespace plenkor {
namespace local_storage {

// Ends the name of a segment value being written; never a segment key.
inline constexpr char kTempSuffix[] = ".tmp";
inline constexpr uint64_t kMiB = uint64_t(1) << 20;

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A scan that lists or deletes keys reads each block once: kept in the
// block cache, its blocks would only grow the store's memory.
inline rocksdb::ReadOptions scanOptions() {
  rocksdb::ReadOptions options;
  options.fill_cache = false;
  return options;
}

}  // namespace local_storage
}  // namespace plenkor
