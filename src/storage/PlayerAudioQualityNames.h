// The fixed names of the audio qualities, both ways.
//
// The names appear in log lines, metrics labels and storage keys, so they
// never change and are case-sensitive.
#pragma once

#include <plenkor/PlayerAudioQuality.h>

#include <optional>
#include <string>
#include <string_view>

namespace plenkor {

// "Unknown", "Low", "Medium", "High", "HD44" ... "UHD192" for 0 to 11. A value
// outside the table prints as its decimal number, so that it can never pass
// for a real quality in a key or a log line.
std::string toString(PlayerAudioQuality quality);

// The quality with exactly this name; none for any other text.
std::optional<PlayerAudioQuality> playerAudioQualityFromString(std::string_view name);

}  // namespace plenkor
