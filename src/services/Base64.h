// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks), the one
// encoder and decoder that every component needing Base64 calls.
#pragma once

#include <string>

namespace plenkor {

// Bytes in, text out; empty input gives empty text. Cannot fail.
std::string base64Encode(const std::string& bytes);

// Text in, bytes out, exactly: only the bytes that "=" padding stands for are
// left out, so data that really ends in zero bytes keeps them ("AAAA" gives
// three zero bytes). "=" elsewhere reads as the value 0; text without padding
// decodes to the whole bytes its characters hold. Any character outside the
// alphabet (line breaks, blanks, "-", "_", bytes of 0x80 and above) throws
// std::invalid_argument "attempt to decode a value not in base64 char set",
// and nothing partial is returned.
std::string base64Decode(const std::string& text);

}  // namespace plenkor
