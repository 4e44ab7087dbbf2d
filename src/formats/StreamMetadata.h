// One representation of an on-demand DASH manifest: its initialisation
// segment, its media fragments in time order, and what the manifest says of
// it (bandwidth, quality code, protection, loudness, format). Filled once by
// the DASH reader, then read-only except for the fragments' times.
#pragma once

#include "decode/FragmentLocator.h"
#include "formats/PSSH.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plenkor {

struct StreamMetadata {
  FragmentLocator initialization;
  std::vector<FragmentLocator> fragments;
  uint32_t bandwidth = 0;
  int32_t quality = 0;
  std::vector<PSSH> psshList;
  std::string defaultKeyId;
  std::optional<double> programLoudness;
  std::optional<double> anchorLoudness;
  uint32_t sampleRate = 0;
  uint8_t bitDepth = 0;
  std::string codecs;
  std::optional<std::string> trackType;
};

}  // namespace plenkor
