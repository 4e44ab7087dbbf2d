// ISO 8601 durations ("P1DT2H", "PT1.5S") as milliseconds, the way manifest
// duration attributes are read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plenkor::mpd {

// Reads `length` bytes of text (not NUL-terminated). Returns false for text
// that is not a duration this reader accepts, or whose value does not fit
// below 2^64 - 1 milliseconds.
bool parseIsoDuration(const char* text, size_t length, uint64_t* milliseconds);

}  // namespace plenkor::mpd
