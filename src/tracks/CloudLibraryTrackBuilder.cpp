/*
 * Gives the progressive builder the manifest's streaming URI as the address to download.
 */
#include "tracks/CloudLibraryTrackBuilder.h"

#include "streaming/ProgressiveManifest.h"

namespace plenkor {

URI CloudLibraryTrackBuilder::downloadAddress(const ProgressiveManifest& manifest) const {
  return manifest.getStreamingURI();
}

}  // namespace plenkor
