/*
 * Turns a RocksDB status into a flex event, carrying it both as readable text and as its numeric
 * code.
 */
#include "metrics/LocalStorageErrorEvent.h"

#include "metrics/StorageStatusText.h"

#include <rocksdb/status.h>

namespace plenkor {

LocalStorageErrorEvent::LocalStorageErrorEvent(const std::string& failureType,
                                               const rocksdb::Status& status)
    : FlexEvent("PlenkorLocalStorageErrorEvent") {
  setFlexStr1(failureType);
  setFlexStr2(storageStatusText(status));
  setFlexNum1(static_cast<double>(status.code()));
}

}  // namespace plenkor
