// One ISO base media box found in bytes held in memory: where its payload
// starts and where it ends. Both size forms are read: the 32-bit size, and
// the 64-bit size that follows the type when the 32-bit one is 1; a size of
// 0 runs to the end of the bytes. The bytes come from the network or from a
// stored file: a box whose header or size does not fit inside them is not
// found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace plenkor {

struct IsoBox {
  char type[4];
  size_t start = 0;
  // First byte after the header (and after the 64-bit size, when present).
  size_t payload = 0;
  size_t end = 0;

  bool is(const char* fourCC) const;
};

// The box whose header starts at `position`, inside [position, limit).
std::optional<IsoBox> readIsoBox(const uint8_t* data, size_t limit, size_t position);
// The same for a box that may be cut short by `limit`: its end is then
// `limit`. The header must still fit.
std::optional<IsoBox> readIsoBoxUpTo(const uint8_t* data, size_t limit, size_t position);
// The first box of the type among the boxes that follow one another from
// `begin` to `end`; none when it is missing or the walk meets a damaged box.
std::optional<IsoBox> findIsoBox(const uint8_t* data, size_t begin, size_t end, const char* type);

uint32_t readBigEndian32(const uint8_t* bytes);
uint64_t readBigEndian64(const uint8_t* bytes);

}  // namespace plenkor
