/*
 * Computes FNV-1a over bytes and folds the result to smaller widths.
 */
#include "metrics/FnvHash.h"

namespace plenkor {

// A shift by 32 would be undefined.
uint32_t lowBitMask(uint32_t bits) { return (uint32_t{1} << bits) - 1u; }

uint32_t fnv1aBytes32(const void* bytes, size_t count, uint32_t start) {
  uint32_t hash = start;
  const auto* data = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < count; ++i) {
    // XOR before multiplying is what makes this FNV-1a; the product wraps modulo 2^32.
    hash ^= data[i];
    hash *= kFnvMultiplier32;
  }
  return hash;
}

uint32_t fnv1aHash32(const std::string& text) {
  return fnv1aBytes32(text.data(), text.size(), kFnvOffsetBasis32);
}

uint32_t fnv1aHash16(const std::string& text) {
  const uint32_t hash = fnv1aHash32(text);
  // 0x12345678 gives 0x5678 ^ 0x1234 = 0x444C.
  return (hash & lowBitMask(16)) ^ (hash >> 16);
}

uint32_t fnv1aHash8(const std::string& text) {
  const uint32_t hash = fnv1aHash32(text);
  // 0x12345678 gives 0x56 ^ 0x78 = 0x2E.
  return ((hash >> 8) ^ hash) & lowBitMask(8);
}

}  // namespace plenkor
