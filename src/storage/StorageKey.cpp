#include "storage/StorageKey.h"

#include "storage/LoadTimeValues.h"

#include <stdexcept>

namespace plenkor {

StorageKey::StorageKey(const std::string& first, const std::string& second,
                       const std::string& third) {
  if (first.empty() || second.empty() || third.empty()) {
    throw std::runtime_error("All fields for a StorageKey must be specified parameters: \"" +
                             first + "\", \"" + second + "\", \"" + third);
  }
  mKey = first + kKeySeparator + second + kKeySeparator + third;
}

}  // namespace plenkor
