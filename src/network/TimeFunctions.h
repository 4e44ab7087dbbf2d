// Wall-clock time in milliseconds and the reading of time texts into it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace plenkor {

// The UTC wall clock in whole milliseconds since 1970-01-01 00:00:00.
int64_t currentTimeMillis();

// Replaces the source behind currentTimeMillis (tests move the wall clock by
// hand); an empty source restores the system clock. Any thread.
using TimeMillisSource = std::function<int64_t()>;
void setCurrentTimeMillisSource(TimeMillisSource source);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") in milliseconds since 1970,
// the zone read as UTC; -1 when no date could be read.
int64_t parseHttpDate(const std::string& text);

}  // namespace plenkor
