// The key prefix under which a persisted object keeps its value.
#pragma once

#include <string>

namespace plenkor {

// Three non-empty parts joined by ".": a "." b "." c. No part is escaped, so
// a part that itself holds "." gives a key with more separators.
class StorageKey {
 public:
  // Throws std::runtime_error naming the three parts when any is empty.
  StorageKey(const std::string& first, const std::string& second, const std::string& third);

  const std::string& getKey() const { return mKey; }

  bool operator==(const StorageKey& other) const { return mKey == other.mKey; }

 private:
  std::string mKey;
};

}  // namespace plenkor
