// The "Range" value with which an interrupted download asks for the rest.
#pragma once

#include <cstdint>
#include <string>

namespace plenkor {
namespace Http {

// `current` is the first "Range" value of the caller's request, or null when
// it has none. The start moves on by the bytes already received and the end
// stays: "bytes=0-9999" after 3000 bytes gives "bytes=3000-9999", no value
// after 3000 bytes gives "bytes=3000-". Offsets print as 64-bit numbers.
std::string resumedRange(const std::string* current, uint64_t received);

// Whether a "Content-Range" value ("bytes 3000-9999/10000") starts at the
// first byte the "Range" value `asked` ("bytes=3000-" or "bytes=3000-9999")
// asks for: a resumed answer from anywhere else is not the rest.
bool answersFrom(const std::string& contentRange, const std::string& asked);

}  // namespace Http
}  // namespace plenkor
