// The metrics record of a database failure or recovery.
#pragma once

#include "metrics/FlexEvent.h"

#include <string>

namespace rocksdb {
class Status;
}  // namespace rocksdb

namespace plenkor {

// "PlenkorLocalStorageErrorEvent": "flexStr1" the failure kind ("openFailure",
// "getFailure", "setFailure", "removalFailure", "databaseCorrupted",
// "databaseCorruptionRecovered"), "flexStr2" the status text
// (storageStatusText), "flexNum1" the status code.
class LocalStorageErrorEvent : public FlexEvent {
 public:
  LocalStorageErrorEvent(const std::string& failureType, const rocksdb::Status& status);
};

}  // namespace plenkor
