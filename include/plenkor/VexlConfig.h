// Settings of the locator and licence service client, part of PlayerConfig.
#pragma once

#include <plenkor/Export.h>

#include <string>

namespace plenkor {

// Init copies these into the settings store's service record. deviceTypeId,
// deviceId and appVersion must not be empty or init fails with
// kInvalidConfiguration; the others may be empty.
struct VexlConfig {
  std::string customerId;
  std::string deviceTypeId;
  std::string deviceId;
  std::string appVersion;
  // Selects the service endpoints; an unknown one is logged and ignored.
  std::string marketplaceId;
  std::string musicTerritory;
  // Stored with the others; the engine does not read it.
  bool flag = false;
};

// Every field, in declaration order, flag included.
PLENKOR_EXPORT bool operator==(const VexlConfig& lhs, const VexlConfig& rhs);
PLENKOR_EXPORT bool operator!=(const VexlConfig& lhs, const VexlConfig& rhs);

}  // namespace plenkor
