/*
 * Turns numeric quality codes into the names and completed keys that record a track, and logs a
 * failed lookup.
 */
#include "storage/DownloadStoreManagerInternal.h"

#include "core/Log.h"
#include "storage/CompletedIdentifier.h"
#include "storage/PlayerAudioQualityNames.h"

namespace plenkor {
namespace store_manager {

// A merge ends its completed keys with this name, so a changed spelling no longer matches entries
// already on disk.
std::string qualityName(int32_t quality) {
  return toString(static_cast<PlayerAudioQuality>(quality));
}

std::vector<std::string> completedKeys(const TrackURI& uri, int32_t quality) {
  std::vector<std::string> keys{
      CompletedIdentifier(uri, static_cast<PlayerAudioQuality>(quality)).getKey()};
  // High yields two keys, its own first; other qualities yield one.
  if (quality == kHighQuality) {
    keys.push_back(CompletedIdentifier(uri, PlayerAudioQuality::Unknown).getKey());
  }
  return keys;
}

void logNotFound(const TrackURI& uri) {
  ENGINE_LOG(error) << "Could not find track " << uri << " in any of the databases";
}

}  // namespace store_manager
}  // namespace plenkor
