// The key of a downloaded track's manifest.
#pragma once

#include "core/URI.h"
#include "storage/StorageIdentifier.h"

namespace plenkor {

class TrackURI;

// host "." "mpd".
class ManifestIdentifier : public StorageIdentifier {
 public:
  // Throws std::runtime_error (after an error log) for a track URI that is
  // not valid.
  explicit ManifestIdentifier(const TrackURI& uri);

  const URI& getURI() const { return mUri; }

 private:
  URI mUri;
};

}  // namespace plenkor
