// Builds the Track of a live DASH stream ("livemcid", "liveurl"). It fetches
// the live manifest, announces the stream's live start time, makes the DASH
// URL loader, then measures the server's clock before anything is built:
// playback starts the presentation delay behind the live edge on the
// server's timeline, and when the stream has not been available that long
// the build waits out the rest of the delay. Live tracks get no DRM sessions.
//
// Like every builder it has no owner: its callbacks and posted tasks hold
// it. The manifest and synchronisation steps run on the threads that
// deliver them; the build runs on the main thread after them.
#pragma once

#include "tracks/DASHTrackBuilder.h"

#include <cstdint>
#include <memory>

namespace plenkor {

class LiveTrackBuilder : public DASHTrackBuilder {
 public:
  LiveTrackBuilder(const TrackConfig& config, const SuccessCallback& onSuccess,
                   const FailureCallback& onFailure);
  ~LiveTrackBuilder() override;

 protected:
  std::shared_ptr<PrebufferController> createPrebufferController() override;
  void fetchManifest() override;
  void onManifestReceived(std::shared_ptr<TrackManifest> manifest) override;

 private:
  void onTimeSynchronized(int64_t offsetMs, int64_t localMs, TimePoint start);
  void onTimeSyncFailed(const Error& error, int64_t localMs, TimePoint start);

  // Local clock minus the server's.
  int64_t mServerTimeOffsetMs = 0;
};

}  // namespace plenkor
