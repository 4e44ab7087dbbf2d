// The answers of a store's value operations, named once for the store and
// for the jobs that run its operations.
#pragma once

#include "core/Error.h"
#include "storage/StorageIdentifier.h"
#include "storage/StorageItem.h"

#include <functional>
#include <string>

namespace plenkor {
namespace local_storage {

// (value or empty text, error); kNoError marks success.
using Callback = std::function<void(const std::string&, const Error&)>;
using IdentifierCallback = std::function<void(const StorageIdentifier&, const Error&)>;
using ItemCallback = std::function<void(const StorageItem&, const Error&)>;

}  // namespace local_storage
}  // namespace plenkor
