// Builds the Track of a "file" URI: a track stored as a file on this machine.
// Nothing is fetched: the manifest is made on the spot, the local sources are
// assembled at once, and one posted main-thread task opens the file and ends
// the build with success or failure.
//
// Every task and callback the builder hands out holds it strongly, so it
// lives until the file has been opened. Main thread.
#pragma once

#include "tracks/TrackBuilder.h"

#include <memory>

namespace plenkor {

class LocalTrackBuilder : public TrackBuilder {
 public:
  LocalTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                    const FailureCallback& onFailure);
  ~LocalTrackBuilder() override;

 protected:
  std::shared_ptr<PrebufferController> createPrebufferController() override;
  // Makes the local manifest and builds the track at once.
  void fetchManifest() override;
  // The local file reader over the manifest and controller, and the decoder
  // over that reader.
  std::shared_ptr<TrackDecoder> createTrackDecoder() override;

 private:
  void buildLocalTrack();
  void fetchFirstPacket();
  void onFirstPacketReady(const Error& error, const TrackComponentFetchResults& results,
                          TimePoint startTime);
};

}  // namespace plenkor
