// What the source files of the download store manager's jobs share: the
// names of their keys and the helpers that read them. Only those files
// include it.
#pragma once

#include "core/TrackURI.h"

#include <plenkor/PlayerAudioQuality.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plenkor {
namespace store_manager {

inline constexpr char kCompletedMapKey[] = "completed_map";

// A download of a representation without a quality code stores its parts
// under High. Earlier ones recorded its completed entry as "Unknown": such an
// entry marks a track stored at High, so records already on disk stay found.
inline constexpr int32_t kHighQuality = static_cast<int32_t>(PlayerAudioQuality::High);

std::string qualityName(int32_t quality);

// The completed keys that record the track at the quality (never 0).
std::vector<std::string> completedKeys(const TrackURI& uri, int32_t quality);

void logNotFound(const TrackURI& uri);

}  // namespace store_manager
}  // namespace plenkor
