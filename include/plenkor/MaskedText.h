// An address as the engine's own log records show it, for a host that names
// a track in its own output.
#pragma once

#include <plenkor/Export.h>

#include <string>

namespace plenkor {

// The address with its scheme, host and path shape; every query value, the
// fragment, user information and any token standing in the path masked.
PLENKOR_EXPORT std::string maskedAddress(const std::string& address);

}  // namespace plenkor
