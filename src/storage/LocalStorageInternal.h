// What the source files of LocalStorage share: the name ending of a segment
// value being written and the helpers more than one of them needs. Only those
// files include it.
#pragma once

#include "core/Error.h"
#include "storage/LocalStorageDatabase.h"

#include <rocksdb/options.h>
#include <rocksdb/status.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>

namespace rocksdb {
class DB;
}  // namespace rocksdb

namespace plenkor {

// What an open answers, and what its report says; opened when the handle
// is in place.
struct LocalStorageDatabase::OpenOutcome {
  Error error;
  rocksdb::Status status;
  TimePoint start;
  bool existedBefore;
  bool opened = false;
};

namespace local_storage {

// Ends the name of a segment value being written; never a segment key.
inline constexpr char kTempSuffix[] = ".tmp";
inline constexpr uint64_t kMiB = uint64_t(1) << 20;
inline constexpr uint64_t kMaxBytes = std::numeric_limits<uint64_t>::max();

// MiB to bytes without wrapping: a setting too large for 64 bits means "as
// much as can be said".
inline uint64_t mebibytesToBytes(uint64_t mebibytes) {
  return mebibytes > (kMaxBytes >> 20) ? kMaxBytes : mebibytes << 20;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A scan that lists or deletes keys reads each block once: kept in the
// block cache, its blocks would only grow the store's memory.
inline rocksdb::ReadOptions scanOptions() {
  rocksdb::ReadOptions options;
  options.fill_cache = false;
  return options;
}

// Opens the database in the folder into the handle.
// Read-only, the database replays its logs into memory and writes nothing.
rocksdb::Status openDatabase(const rocksdb::Options& options, const std::filesystem::path& folder,
                             std::unique_ptr<rocksdb::DB>& handle, bool readOnly = false);

}  // namespace local_storage
}  // namespace plenkor
