// Builds the Track of an HLS stream ("hlsurl", "hlszeln"): the playlist comes
// from an HLSManifestFetcher, and the segments are buffered by a streaming
// prebuffer controller loading through an HLSFragmentLoader. Segments in
// fragmented MP4 (a playlist with #EXT-X-MAP) go the DASH way instead: the
// initialisation sections are loaded first, their gapless data read, and
// every segment parsed after its own by a DASHUrlFragmentLoader. The rest of the build
// is the base's. HLS tracks carry no DRM protection and are never refreshed.
#pragma once

#include "tracks/TrackBuilder.h"

#include <memory>

namespace plenkor {

class HLSTrackBuilder : public TrackBuilder {
 public:
  HLSTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                  const FailureCallback& onFailure);
  ~HLSTrackBuilder() override;

 protected:
  // Main thread. The fetcher's callbacks hold this builder until the
  // manifest or the failure has arrived.
  void fetchManifest() override;
  // Main thread, once the manifest is there. The controller always selects
  // the bitrate adaptively, whatever quality setting the host chose.
  std::shared_ptr<PrebufferController> createPrebufferController() override;
};

}  // namespace plenkor
