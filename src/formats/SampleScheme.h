// How the samples of a protected track are encrypted: 'cenc' (AES-128-CTR)
// or 'cbcs' (AES-128-CBC over a pattern of 16-byte blocks: `cryptBlocks`
// encrypted, then `skipBlocks` clear; 0 and 0 encrypt every whole block).
#pragma once

#include <cstdint>

namespace plenkor {

struct SampleScheme {
  enum Kind : uint8_t { kCenc, kCbcs };

  Kind kind = kCenc;
  uint8_t cryptBlocks = 0;
  uint8_t skipBlocks = 0;
};

}  // namespace plenkor
