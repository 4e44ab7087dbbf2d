// The manifest fetcher of a downloaded track ("zeln_downloaded"). It makes no
// request: it reads the track's stored substitute catalogue id, then the
// stored manifest text, from the download store, and parses the text with the
// on-demand DASH parser, handing it the substitute id.
//
// Each fetch ends in at most one of the two callbacks, on the thread the
// store answered on (the IO thread, or the caller's when the store fails at
// once). The store callbacks hold the fetcher, so its creator may let go of
// it right after fetch(). No lock: nothing changes after construction.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "formats/TrackManifestFetcher.h"

#include <optional>
#include <string>

namespace plenkor {

class DownloadManifestFetcher : public TrackManifestFetcher {
 public:
  DownloadManifestFetcher(const TrackURI& uri, ManifestCallback onManifest,
                          FailureCallback onFailure);
  ~DownloadManifestFetcher() override;

  // Throws std::bad_weak_ptr when the fetcher is not owned by a shared pointer.
  void fetch() override;

  void onSubstituteZelnLoaded(const std::string& value, const Error& error);
  void onManifestLoaded(const std::string& manifest, const Error& error,
                        const std::optional<std::string>& substituteZeln);

 private:
  const TrackURI mTrackUri;
};

}  // namespace plenkor
