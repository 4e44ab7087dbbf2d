// The header of one MP4 box as the box readers read it.
#pragma once

#include <cstdint>
#include <string>

namespace plenkor {

struct MP4Atom {
  // Four characters; empty when nothing could be read.
  std::string type;
  // The whole box, header included.
  uint32_t size = 0;
  // The byte after the type and the 24-bit value after it (full boxes).
  uint32_t version = 0;
  uint32_t flags = 0;
  // Position of the box's first byte in the data; -1 before any header was read.
  int64_t start = -1;
};

}  // namespace plenkor
