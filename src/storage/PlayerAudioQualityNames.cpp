#include "storage/PlayerAudioQualityNames.h"

#include <array>
#include <cstddef>

namespace plenkor {
namespace {

// Indexed by value; a constant table, so it is ready before any use and no
// thread can see it half made.
constexpr std::array<std::string_view, 12> kQualityNames = {
    "Unknown", "Low",   "Medium", "High",  "HD44",  "HD48",
    "HD96",    "HD192", "UHD44",  "UHD48", "UHD96", "UHD192",
};

}  // namespace

std::string toString(PlayerAudioQuality quality) {
  const auto value = static_cast<int32_t>(quality);
  if (value < 0 || static_cast<size_t>(value) >= kQualityNames.size()) {
    return std::to_string(value);
  }
  return std::string(kQualityNames[static_cast<size_t>(value)]);
}

std::optional<PlayerAudioQuality> playerAudioQualityFromString(std::string_view name) {
  for (size_t i = 0; i < kQualityNames.size(); ++i) {
    if (kQualityNames[i] == name) return static_cast<PlayerAudioQuality>(i);
  }
  return std::nullopt;
}

}  // namespace plenkor
