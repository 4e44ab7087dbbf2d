// What one track's prebuffer controller tells the track prefetcher: that the
// track is buffered far enough to prepare the next one (once, at the
// next-track threshold), that it is buffered to its end, and how much a track
// buffered to its end handed out. Keeps the threshold. Main thread only, as
// its controller.
#pragma once

#include <cstdint>
#include <memory>

namespace plenkor {

class TrackManifest;

class TrackPrefetcherNotices {
 public:
  // The threshold is `nextTrackThresholdMs`, or the share of the manifest's
  // duration the prebuffer settings give when that is less.
  TrackPrefetcherNotices(int32_t sequenceId, int64_t nextTrackThresholdMs,
                         const std::shared_ptr<TrackManifest>& manifest);

  int64_t nextTrackThresholdMs() const { return mNextTrackThresholdMs; }
  bool hasReachedNextTrackThreshold(int64_t bufferedMs) const;
  // Published once: the threshold then moves beyond anything the track can buffer.
  void publishReadyForNext(const std::shared_ptr<TrackManifest>& manifest);
  void publishBufferedToEnd(const std::shared_ptr<TrackManifest>& manifest) const;
  void publishDurationReduced(int64_t removedMs) const;

 private:
  int32_t mSequenceId;
  int64_t mNextTrackThresholdMs;
};

}  // namespace plenkor
