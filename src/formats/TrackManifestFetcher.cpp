#include "formats/TrackManifestFetcher.h"

#include <utility>

namespace plenkor {

TrackManifestFetcher::TrackManifestFetcher(const URI& uri, ManifestCallback onManifest,
                                           FailureCallback onFailure)
    : mURI(uri), mOnManifest(std::move(onManifest)), mOnFailure(std::move(onFailure)) {}

TrackManifestFetcher::~TrackManifestFetcher() {
  // Released in reverse order of acquisition, the failure callback first.
  mOnFailure = nullptr;
  mOnManifest = nullptr;
}

void TrackManifestFetcher::refetch(const std::shared_ptr<TrackManifest>& /*current*/) { fetch(); }

}  // namespace plenkor
