#include "storage/StorageIdentifier.h"

#include "core/Log.h"
#include "core/Masked.h"
#include "core/TrackURI.h"
#include "storage/LoadTimeValues.h"

#include <stdexcept>
#include <utility>

namespace plenkor {

StorageIdentifier::StorageIdentifier() : mKey(kWildcardKeyWord) {}

StorageIdentifier::StorageIdentifier(std::string key) : mKey(std::move(key)) {}

std::string StorageIdentifier::wildcardKey() {
  return std::string(kWildcardKeyWord) + kKeySeparator + kWildcardKeyWord + kKeySeparator +
         kWildcardKeyWord;
}

void StorageIdentifier::requireValid(const TrackURI& uri, const char* kindName) {
  if (uri.isValid()) return;
  const std::string message =
      std::string("All fields for a ") + kindName + " must be valid: \"" + Masked::url(uri).str();
  ENGINE_LOG(error) << message;
  throw std::runtime_error(message);
}

}  // namespace plenkor
