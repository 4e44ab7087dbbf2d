/*
 * Holds one record by shared pointer; load hands out the same object that save received, not a
 * copy.
 */
#include "config/BelvoGenericMemoryStorage.h"

#include <utility>

namespace plenkor {

void BelvoGenericMemoryStorage::save(std::shared_ptr<RemoteConfiguration> record) {
  mRecord = std::move(record);
}

std::shared_ptr<RemoteConfiguration> BelvoGenericMemoryStorage::load(
    std::shared_ptr<BelvoZOP> /*resourceName*/) {
  return mRecord;
}

}  // namespace plenkor
