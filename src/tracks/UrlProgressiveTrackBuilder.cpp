#include "tracks/UrlProgressiveTrackBuilder.h"

#include "streaming/ProgressiveManifest.h"

namespace plenkor {

URI UrlProgressiveTrackBuilder::downloadAddress(const ProgressiveManifest& manifest) const {
  return manifest.getUri().withScheme(manifest.getUri().getScheme());
}

}  // namespace plenkor
