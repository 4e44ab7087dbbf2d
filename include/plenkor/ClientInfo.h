// Identity of the host application, handed to Player::init.
#pragma once

#include <plenkor/Export.h>

#include <string>

namespace plenkor {

// The four values go to the remote-configuration query as the attributes
// "versionID", "osVersion", "deviceDescription" and "deviceCategory".
struct ClientInfo {
  std::string versionId;
  std::string osVersion;
  std::string deviceDescription;
  std::string deviceCategory;
};

// Every field, in declaration order; strings case-sensitively.
PLENKOR_EXPORT bool operator==(const ClientInfo& lhs, const ClientInfo& rhs);
PLENKOR_EXPORT bool operator!=(const ClientInfo& lhs, const ClientInfo& rhs);

}  // namespace plenkor
