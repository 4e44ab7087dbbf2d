/*
 * Validates a record once, in its constructor, and afterwards only reads it; the getters can
 * therefore rely on the resource name being present.
 */
#include "config/RemoteConfiguration.h"

#include "config/BelvoException.h"
#include "config/BelvoZOP.h"
#include "config/Configuration.h"

#include <utility>

namespace plenkor {

RemoteConfiguration::RemoteConfiguration(const std::string& resourceName,
                                         std::shared_ptr<const Configuration> configuration,
                                         std::string entityTag, bool isUpdate,
                                         ConfigurationOrigin origin)
    : mConfiguration(std::move(configuration)),
      mOrigin(origin),
      mIsUpdate(isUpdate),
      mEntityTag(std::move(entityTag)),
      mResourceName(std::make_shared<const BelvoZOP>(resourceName)) {
  // Runs after the member initialisers, so a bad resource name is reported before a bad tag.
  if (mOrigin != ConfigurationOrigin::kNetwork) {
    mEntityTag.clear();
  } else if (mEntityTag.size() != kEntityTagLength) {
    throw BelvoException("ETag size is invalid");
  }
}

// The caller may change what it gets, so handing out the shared object would alter other copies of
// the record too.
std::shared_ptr<Configuration> RemoteConfiguration::getConfiguration() const {
  if (!mConfiguration) return nullptr;
  return std::make_shared<Configuration>(*mConfiguration);
}

std::string RemoteConfiguration::getResourceNameText() const { return mResourceName->toString(); }

}  // namespace plenkor
