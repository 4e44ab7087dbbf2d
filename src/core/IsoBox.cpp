/*
 * Reads box headers from memory and walks sibling boxes in search of a type. All reads go through
 * readBox(), which checks that the header fits before touching it and that the size covers at
 * least the header. findIsoBox() relies on that to move forward on each step; it does not descend,
 * so a search inside a box passes that box's payload and end.
 */
#include "core/IsoBox.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace plenkor {

namespace {

constexpr size_t kCompactHeaderLength = 8;
constexpr size_t kLargeSizeLength = 8;

// The box at `position` whose header lies in the first `available` bytes and
// whose whole must lie in the first `limit`.
std::optional<IsoBox> readBox(const uint8_t* data, size_t limit, size_t position,
                              size_t available) {
  if (position > available || available - position < kCompactHeaderLength) return std::nullopt;
  IsoBox box;
  std::memcpy(box.type, data + position + 4, sizeof(box.type));
  box.start = position;
  box.payload = position + kCompactHeaderLength;
  const uint32_t compactSize = readBigEndian32(data + position);
  uint64_t size = compactSize;
  if (compactSize == 1) {
    // A 32-bit size of 1 moves the payload to 16 bytes after the start, so these eight bytes must
    // be present too.
    if (available - box.payload < kLargeSizeLength) return std::nullopt;
    size = readBigEndian64(data + box.payload);
    box.payload += kLargeSizeLength;
  } else if (compactSize == 0) {
    size = available - position;
  }
  // After this check position + size cannot exceed limit, so the sum below does not wrap.
  if (size < box.payload - position || size > limit - position) return std::nullopt;
  box.end =
      static_cast<size_t>(std::min<uint64_t>(position + size, std::numeric_limits<size_t>::max()));
  return box;
}

}  // namespace

bool IsoBox::is(const char* fourCC) const { return std::memcmp(type, fourCC, sizeof(type)) == 0; }

uint64_t readBigEndian64(const uint8_t* bytes) {
  return (uint64_t(readBigEndian32(bytes)) << 32) | readBigEndian32(bytes + 4);
}

uint32_t readBigEndian32(const uint8_t* bytes) {
  // Widened before shifting, as a byte of 0x80 or more shifted by 24 would not fit a signed int.
  return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
         uint32_t(bytes[3]);
}

std::optional<IsoBox> readIsoBoxUpTo(const uint8_t* data, size_t limit, size_t position) {
  // Lifting the limit lets a size that runs past the data through, while the header must still lie
  // within it.
  std::optional<IsoBox> box = readBox(data, std::numeric_limits<size_t>::max(), position, limit);
  if (box && box->end > limit) box->end = limit;
  return box;
}

std::optional<IsoBox> readIsoBox(const uint8_t* data, size_t limit, size_t position) {
  return readBox(data, limit, position, limit);
}

std::optional<IsoBox> findIsoBox(const uint8_t* data, size_t begin, size_t end, const char* type) {
  for (size_t position = begin; position < end;) {
    const std::optional<IsoBox> box = readIsoBox(data, end, position);
    if (!box) return std::nullopt;
    if (box->is(type)) return box;
    position = box->end;
  }
  return std::nullopt;
}

}  // namespace plenkor
