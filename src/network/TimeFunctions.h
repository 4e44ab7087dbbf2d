// The reading of time texts into wall-clock milliseconds.
#pragma once

#include <cstdint>
#include <string>

namespace plenkor {

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") in milliseconds since 1970,
// the zone read as UTC; -1 when no date could be read.
int64_t parseHttpDate(const std::string& text);

}  // namespace plenkor
