// The key of a downloaded track's audio at one quality, and the base of the
// keys of its parts.
#pragma once

#include "core/URI.h"
#include "storage/StorageIdentifier.h"

#include <plenkor/PlayerAudioQuality.h>

#include <cstdint>

namespace plenkor {

class TrackURI;

// host "." quality name.
class TrackAudioIdentifier : public StorageIdentifier {
 public:
  // Throws std::runtime_error (after an error log) for a track URI that is
  // not valid; the part kinds fail with this kind's message too.
  TrackAudioIdentifier(const TrackURI& uri, PlayerAudioQuality quality);

  const URI& getURI() const { return mUri; }
  PlayerAudioQuality getQuality() const { return static_cast<PlayerAudioQuality>(mQuality); }

 private:
  URI mUri;
  int32_t mQuality;
};

}  // namespace plenkor
