/*
 * Composes the text key of a completed download and splits such a key back into host and quality.
 * The constructor and parse must agree on the order of the parts, since nothing else marks where
 * one ends.
 */
#include "storage/CompletedIdentifier.h"

#include "core/TrackURI.h"
#include "storage/LoadTimeValues.h"
#include "storage/PlayerAudioQualityNames.h"

namespace plenkor {

CompletedIdentifier::CompletedIdentifier(const TrackURI& uri, PlayerAudioQuality quality)
    : mUri(uri.getURI()), mQuality(static_cast<int32_t>(quality)) {
  requireValid(uri, "CompletedIdentifier");
  setKey(prefixFor(uri) + kKeySeparator + toString(quality));
}

std::string CompletedIdentifier::prefixFor(const TrackURI& uri) {
  return std::string(kCompletedKeyWord) + kKeySeparator + uri.getHost();
}

std::optional<CompletedIdentifier::Parts> CompletedIdentifier::parse(const std::string& key) {
  const std::string leading = std::string(kCompletedKeyWord) + kKeySeparator;
  if (key.compare(0, leading.size(), leading) != 0) return std::nullopt;
  // For "completed.abc.Q" the leading part is 10 characters and second is 13, so the host is the 3
  // characters from 10 and the quality name starts at 14.
  const std::string::size_type second = key.find(kKeySeparator, leading.size());
  if (second == std::string::npos) return std::nullopt;
  std::optional<PlayerAudioQuality> quality = playerAudioQualityFromString(key.substr(second + 1));
  if (!quality) return std::nullopt;
  return Parts{key.substr(leading.size(), second - leading.size()), *quality};
}

}  // namespace plenkor
