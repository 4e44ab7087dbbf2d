// Builds MP4 boxes byte by byte for the box reader tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace plenkor {
namespace test {

inline std::string be32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  return bytes;
}

inline std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}

// A box whose size field says `size`, whatever follows.
inline std::string boxWithSize(uint32_t size, const std::string& type, const std::string& payload) {
  return be32(size) + type + payload;
}

inline std::string fullBox(const std::string& type, uint8_t version, uint32_t flags,
                           const std::string& payload) {
  return box(type, be32((static_cast<uint32_t>(version) << 24) | (flags & 0xFFFFFF)) + payload);
}

inline std::string concat(std::initializer_list<std::string> parts) {
  std::string all;
  for (const std::string& part : parts) all += part;
  return all;
}

}  // namespace test
}  // namespace plenkor
