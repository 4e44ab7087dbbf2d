// Reads ISO 8601 date-times, the form of an MPD's availabilityStartTime, of
// a live time server's answer and of a protection header's expiry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

// "2019-06-01T12:00:00.250+02:00" in milliseconds since 1970-01-01 00:00:00
// UTC. The date and time are separated by "T" or a space; seconds may carry
// a fraction (read to the millisecond, "." or ","); the zone is "Z",
// "+hh:mm", "+hhmm" or "+hh" (or "-"), and a time without one is UTC.
// Blanks around the text are ignored. -1 when the text is not such a time.
int64_t parseIsoTime(const std::string& text);

// The ISO extended form alone, "2019-06-01T12:00:00.250" with an optional
// final "Z" and nothing else (no other zone, no blanks, "T" and "." only), in
// microseconds since 1970-01-01 00:00:00 UTC (digits past the sixth of the
// fraction are dropped). Empty when the text is not such a time.
std::optional<int64_t> parseIsoExtendedUtcTimeUs(const std::string& text);

}  // namespace plenkor
