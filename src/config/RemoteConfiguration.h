// The record that the remote-configuration manager keeps and a fetcher
// returns: a configuration (possibly none), its origin, whether it is new, the
// service's entity tag for it and the resource name it belongs to. Immutable;
// copies share the configuration and the resource name.
#pragma once

#include "config/ConfigurationOrigin.h"

#include <memory>
#include <string>

namespace plenkor {

class BelvoZOP;
class Configuration;

class RemoteConfiguration {
 public:
  // The length of every entity tag the service hands out.
  static constexpr size_t kEntityTagLength = 32;

  // Throws BelvoException "ZOP is invalid" for a bad resource name, and
  // "ETag size is invalid" for a network record whose tag is not 32
  // characters long. Records of other origins carry no tag.
  RemoteConfiguration(const std::string& resourceName,
                      std::shared_ptr<const Configuration> configuration, std::string entityTag,
                      bool isUpdate, ConfigurationOrigin origin);

  // A new copy of the configuration, or empty when the record has none.
  std::shared_ptr<Configuration> getConfiguration() const;
  std::string getETag() const { return mEntityTag; }
  ConfigurationOrigin getOrigin() const { return mOrigin; }
  bool isUpdate() const { return mIsUpdate; }
  std::string getResourceNameText() const;

 private:
  std::shared_ptr<const Configuration> mConfiguration;
  ConfigurationOrigin mOrigin;
  bool mIsUpdate;
  std::string mEntityTag;
  std::shared_ptr<const BelvoZOP> mResourceName;
};

}  // namespace plenkor
