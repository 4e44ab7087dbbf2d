// Bounded text-to-integer conversions and integer-to-text formatting with
// explicit bases: the library's own implementations behind the exported
// names of the same spelling (see DashMpdExports.cpp), called directly by the
// manifest code so that a host's symbols of the same name never replace them.
#pragma once

#include <cstdint>

namespace plenkor::mpd {

int32_t strtoi32(const char* begin, const char* end, uint32_t base, int32_t* out);
int32_t strtoi64(const char* begin, const char* end, uint32_t base, int64_t* out);
int32_t strtoui32(const char* begin, const char* end, uint32_t base, uint32_t* out);
int32_t strtoui64(const char* begin, const char* end, uint32_t base, uint64_t* out);

int32_t ulltostr(uint64_t value, char* buffer, uint32_t size, uint32_t base, uint32_t* length);
int32_t ultostr(uint32_t value, char* buffer, uint32_t size, uint32_t base, uint32_t* length);

}  // namespace plenkor::mpd
