// Builds the Track of an "http" or "https" URI: the audio file is downloaded
// from the track URI itself.
#pragma once

#include "tracks/ProgressiveTrackBuilder.h"

namespace plenkor {

class UrlProgressiveTrackBuilder : public ProgressiveTrackBuilder {
 public:
  using ProgressiveTrackBuilder::ProgressiveTrackBuilder;

 protected:
  URI downloadAddress(const ProgressiveManifest& manifest) const override;
};

}  // namespace plenkor
