// The host's name alone, out of an address whose host part keeps user
// information and port (see URI).
#pragma once

#include "core/URI.h"

#include <string>

namespace plenkor {

// getHost() without user information and port: "host" out of
// "user:pw@host:8443", "[::1]" for an IPv6 literal. What may be logged or
// matched against known names; the password never comes with it.
std::string hostNameOf(const URI& uri);

}  // namespace plenkor
