// Keeps the last record in memory, for the life of its manager.
#pragma once

#include "config/BelvoStorage.h"

#include <memory>

namespace plenkor {

// No lock of its own: its manager calls it only under the manager's sync
// lock, or while the manager is being built.
class BelvoGenericMemoryStorage : public BelvoStorage {
 public:
  // Replaces the kept record; an empty pointer empties the storage.
  void save(std::shared_ptr<RemoteConfiguration> record) override;
  // The kept record, whatever name is asked for; empty before the first save.
  std::shared_ptr<RemoteConfiguration> load(std::shared_ptr<BelvoZOP> resourceName) override;

 private:
  std::shared_ptr<RemoteConfiguration> mRecord;
};

}  // namespace plenkor
