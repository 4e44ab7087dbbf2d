// The manifest of a track played from a local file: only the track's address
// and, once the file has been opened, its duration. It has no quality
// variants, no fragment list and no fetcher, and is never refreshed.
#pragma once

#include "formats/TrackManifest.h"

#include <memory>

namespace plenkor {

class LocalManifest : public TrackManifest {
 public:
  explicit LocalManifest(const URI& uri);
  ~LocalManifest() override;

  // Empty: a local file has nothing to fetch again.
  std::shared_ptr<TrackManifestFetcher> createFetcher(const URI& uri, ManifestCallback onManifest,
                                                      FailureCallback onFailure) override;
};

}  // namespace plenkor
