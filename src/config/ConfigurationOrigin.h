// Where a remote-configuration record's configuration came from.
#pragma once

#include <cstdint>

namespace plenkor {

enum class ConfigurationOrigin : int32_t {
  kNetwork = 0,      // the service's answer
  kDefault = 1,      // the manager's default configuration text
  kOverwritten = 2,  // nothing produces it here
};

}  // namespace plenkor
