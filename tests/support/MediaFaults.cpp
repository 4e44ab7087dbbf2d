/*
 * Finds boxes in MP4 bytes and overwrites chosen bytes with seeded noise, in place and without
 * changing the length, so that sizes and offsets stored elsewhere still hold. The same seed gives
 * the same damage on each run.
 */
#include "support/MediaFaults.h"

#include <random>

namespace plenkor {
namespace test {

std::vector<std::pair<size_t, size_t>> topLevelBoxes(const std::string& bytes, const char* type) {
  std::vector<std::pair<size_t, size_t>> found;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    uint64_t size = 0;
    for (size_t i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
    size_t header = 8;
    // A size field of 1 means the real size follows the type as 64 bits; 0 means the box runs to
    // the end of the bytes.
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (size_t i = 8; i < 16; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
      header = 16;
    } else if (size == 0) {
      size = bytes.size() - at;
    }
    // A size smaller than its own header would stall the walk, so it ends here with the boxes
    // found so far.
    if (size < header || at + size > bytes.size()) break;
    if (bytes.compare(at + 4, 4, type) == 0) found.emplace_back(at, static_cast<size_t>(size));
    at += static_cast<size_t>(size);
  }
  return found;
}

void randomise(std::string& bytes, size_t from, size_t to, uint32_t seed) {
  std::mt19937 random(seed);
  for (size_t i = from; i < to && i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(random() & 0xff);
}

void randomiseTsPayload(std::string& bytes, uint32_t seed) {
  std::mt19937 random(seed);
  constexpr size_t kPacket = 188;
  for (size_t at = 0; at + kPacket <= bytes.size(); at += kPacket) {
    if (bytes[at] != 0x47) continue;
    const auto flags = static_cast<unsigned char>(bytes[at + 1]);
    // The PID is 13 bits: bytes 0x41 0x00 give PID 0x100 with the start flag set.
    const unsigned pid = (flags & 0x1fu) << 8 | static_cast<unsigned char>(bytes[at + 2]);
    const bool startsPes = (flags & 0x40u) != 0;
    // Tables (PAT, PMT, SDT) keep their bytes: only elementary streams do not decode.
    if (startsPes || pid < 0x100 || pid == 0x1fff) continue;
    const auto control = static_cast<unsigned char>(bytes[at + 3]);
    size_t payload = at + 4;
    // The adaptation field is a length byte plus that many bytes: a length of 7 puts the payload
    // at offset 12.
    if ((control & 0x20u) != 0) payload += 1 + static_cast<unsigned char>(bytes[at + 4]);
    if ((control & 0x10u) == 0) continue;
    for (size_t i = payload; i < at + kPacket; ++i) bytes[i] = static_cast<char>(random() & 0xff);
  }
}

}  // namespace test
}  // namespace plenkor
