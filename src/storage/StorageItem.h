// One stored value with the identifier of its key.
#pragma once

#include "storage/StorageIdentifier.h"

#include <string>
#include <utility>

namespace plenkor {

// What travels between a persisted object and its store. The value is a byte
// string; it is empty when a read failed.
struct StorageItem {
  explicit StorageItem(StorageIdentifier id, std::string bytes = std::string())
      : identifier(std::move(id)), value(std::move(bytes)) {}

  StorageIdentifier identifier;
  std::string value;
};

}  // namespace plenkor
