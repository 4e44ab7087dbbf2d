// Builds the Track of a "coid" or "owned" URI, a track of the customer's
// cloud library: the audio file is downloaded from the streaming URL that the
// locator service gives for the track.
#pragma once

#include "tracks/ProgressiveTrackBuilder.h"

namespace plenkor {

class CloudLibraryTrackBuilder : public ProgressiveTrackBuilder {
 public:
  using ProgressiveTrackBuilder::ProgressiveTrackBuilder;

 protected:
  URI downloadAddress(const ProgressiveManifest& manifest) const override;
};

}  // namespace plenkor
