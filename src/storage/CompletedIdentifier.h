// The key of a track's completed-download entry at one quality.
#pragma once

#include "core/URI.h"
#include "storage/StorageIdentifier.h"

#include <plenkor/PlayerAudioQuality.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

class TrackURI;

// "completed" "." host "." quality name.
class CompletedIdentifier : public StorageIdentifier {
 public:
  // What a completed key names.
  struct Parts {
    std::string host;
    PlayerAudioQuality quality;
  };

  // Throws std::runtime_error (after an error log) for a track URI that is
  // not valid.
  CompletedIdentifier(const TrackURI& uri, PlayerAudioQuality quality);

  const URI& getURI() const { return mUri; }
  PlayerAudioQuality getQuality() const { return static_cast<PlayerAudioQuality>(mQuality); }

  // "completed" "." host: what the track's completed keys at every quality
  // begin with (no trailing separator).
  static std::string prefixFor(const TrackURI& uri);
  // The host between the first and the second separator and the quality
  // named after the second; none for a text that is not a completed key.
  static std::optional<Parts> parse(const std::string& key);

 private:
  URI mUri;
  int32_t mQuality;
};

}  // namespace plenkor
