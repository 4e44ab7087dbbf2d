// Text conversions shared by the engine.
#pragma once

#include <string>

namespace plenkor {

// UTF-8 to UTF-16. Input that is not well-formed UTF-8 (stray or missing
// continuation bytes, overlong forms, surrogates, values above U+10FFFF)
// throws std::range_error("bad conversion").
std::u16string utf8ToWideString(const std::string& utf8);

// The text with its ASCII letters in lower case (names, tags and types that
// compare without case).
std::string asciiLowered(std::string text);

}  // namespace plenkor
