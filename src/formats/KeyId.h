// A content key id as the module takes it: 16 bytes, read once from the
// UUID text the manifest gives, so that no sample parses it again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

using KeyIdBytes = std::array<uint8_t, 16>;

// None, after an error line, when the text is not a UUID.
std::optional<KeyIdBytes> parseKeyId(const std::string& text);

}  // namespace plenkor
