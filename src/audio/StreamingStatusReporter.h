// The pipeline's streaming-status reports to the locator service: PLAY,
// PAUSE and STOP for streamed (cloud or HLS) tracks, the request that ends a
// stream on another device, and the answers, published as
// "AudioPipeline.StreamingStatusChanged". An answer that the limit of
// concurrent streams is reached runs the stop it was given, on the main pool,
// unless the reporter is gone by then.
//
// Threads: the reports are made on the main pool; the answers arrive on the
// locator client's thread and touch no state of the reporter.
#pragma once

#include "core/Error.h"
#include "core/TrackURI.h"
#include "tracks/Track.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plenkor {

namespace Vexl {
struct UpdateStreamingStatusResponse;
}

class StreamingStatusReporter {
 public:
  explicit StreamingStatusReporter(std::function<void()> onConcurrencyLimit);

  StreamingStatusReporter(const StreamingStatusReporter&) = delete;
  StreamingStatusReporter& operator=(const StreamingStatusReporter&) = delete;

  // Reports status for the current track (aboutCurrent) or for the track
  // last played, when it streams; playTimeMs and durationMs are where the
  // playback stands.
  void update(int32_t status, bool aboutCurrent, const Track::Ptr& current, int64_t playTimeMs,
              int64_t durationMs);
  // Whether moving from current to incoming (a track that does not stream)
  // ends a stream: aboutCurrent then says whether the current track or the
  // last one played is the stream.
  bool needsStop(const Track::Ptr& incoming, const Track::Ptr& current, bool& aboutCurrent) const;
  // The track that was current last, for a STOP after it is gone.
  void setLastTrackUri(const TrackURI& uri) { mLastTrackUri = uri; }
  // Asks the locator service to end deviceName's stream and records PLAY for
  // current here.
  void terminateRemoteStream(const Track& current, int64_t playTimeMs, int64_t durationMs,
                             const std::string& deviceName);

 private:
  using Stop = std::function<void()>;

  static void onUpdated(const std::weak_ptr<const Stop>& stop,
                        const Vexl::UpdateStreamingStatusResponse& answer, const TrackURI& target);
  static void onFailed(const Error& error);

  bool mStreamingActive = false;
  TrackURI mLastTrackUri;
  // Answers may arrive after the pipeline is gone; they hold this weakly.
  std::shared_ptr<const Stop> mOnConcurrencyLimit;
};

}  // namespace plenkor
