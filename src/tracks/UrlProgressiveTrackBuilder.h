// Builds the Track of an "http" or "https" URI: the audio file is downloaded
// from the track URI itself.
//
// What the answer's bytes are decides, not the address: when they are a DASH
// manifest or an HLS playlist, the build is handed to the DASH or HLS track
// builder for the same URI, which fetches the list again from that address by
// its own scheme (plain HTTP stays plain HTTP) and plays the stream.
#pragma once

#include "tracks/ProgressiveTrackBuilder.h"

#include <string>

namespace plenkor {

class UrlProgressiveTrackBuilder : public ProgressiveTrackBuilder {
 public:
  using ProgressiveTrackBuilder::ProgressiveTrackBuilder;

 protected:
  URI downloadAddress(const ProgressiveManifest& manifest) const override;
  // The progressive controller, whose parser gives a stream's list to this
  // builder.
  std::shared_ptr<PrebufferController> createPrebufferController() override;

 private:
  // Main thread: hands the build to the stream's builder.
  void playAsStream(const std::string& scheme);
};

}  // namespace plenkor
