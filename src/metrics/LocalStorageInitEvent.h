// The metrics record of one database open.
#pragma once

#include "metrics/FlexEvent.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace rocksdb {
class Status;
}  // namespace rocksdb

namespace plenkor {

// "PlenkorLocalStorageInitEvent": "flexStr1" the folder, "flexStr2" the
// database version, "flexStr3" the engine's version, "flexStr4" the status
// text of the open; "flexNum1" the database's table and log files in MiB,
// "flexNum2" the completed-track count, "flexNum3" everything under the
// folder in MiB, "flexNum4" the whole milliseconds the open took. The sizes
// are measured from the folder when the event is made, and one info line with
// every value is logged.
class LocalStorageInitEvent : public FlexEvent {
 public:
  LocalStorageInitEvent(const std::filesystem::path& folder, const std::string& version,
                        int64_t completedCount, const rocksdb::Status& status,
                        std::chrono::nanoseconds openDuration);
};

}  // namespace plenkor
