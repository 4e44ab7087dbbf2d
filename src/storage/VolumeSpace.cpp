#include "storage/VolumeSpace.h"

#include "core/Mutex.h"

#include <memory>
#include <mutex>
#include <utility>

namespace plenkor {

namespace {

Mutex& queryMutex() {
  static Mutex mutex;
  return mutex;
}

// Shared so that a query in progress keeps the function it started with.
std::shared_ptr<const VolumeSpace::Query>& installedQuery() PLENKOR_REQUIRES(queryMutex()) {
  static std::shared_ptr<const VolumeSpace::Query> query;
  return query;
}

}  // namespace

std::filesystem::space_info VolumeSpace::query(const std::filesystem::path& path) {
  std::shared_ptr<const Query> replacement;
  {
    MutexLock lock(queryMutex());
    replacement = installedQuery();
  }
  std::error_code error;
  std::filesystem::space_info info =
      replacement ? (*replacement)(path, error) : std::filesystem::space(path, error);
  if (error) {
    const auto unknown = static_cast<std::uintmax_t>(-1);
    info.capacity = unknown;
    info.free = unknown;
    info.available = unknown;
  }
  return info;
}

void VolumeSpace::setQuery(Query query) {
  std::shared_ptr<const Query> replacement =
      query ? std::make_shared<const Query>(std::move(query)) : nullptr;
  MutexLock lock(queryMutex());
  installedQuery() = std::move(replacement);
}

}  // namespace plenkor
