// FNV-1a, 32 bits, with folds to 16 and 8 bits.
//
// Local storage names the subfolder of a segment file after the 8-bit fold of
// the segment's key, so these values must never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plenkor {

constexpr uint32_t kFnvOffsetBasis32 = 2166136261u;
constexpr uint32_t kFnvMultiplier32 = 16777619u;

// 2 to the power of bits, minus 1; bits from 0 to 31.
uint32_t lowBitMask(uint32_t bits);

// The hash of count bytes from start; a count of 0 returns start untouched.
uint32_t fnv1aBytes32(const void* bytes, size_t count, uint32_t start);

// Every byte of the text, embedded NULs included.
uint32_t fnv1aHash32(const std::string& text);
// (h & 0xFFFF) ^ (h >> 16).
uint32_t fnv1aHash16(const std::string& text);
// ((h >> 8) ^ h) & 0xFF: only the two low bytes of the hash take part.
uint32_t fnv1aHash8(const std::string& text);

}  // namespace plenkor
