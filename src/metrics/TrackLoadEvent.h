// How long one phase of loading a track took, as a metrics flex event:
// "flexStr1" the track's scheme, "flexStr2" the phase, "flexStr3" the network
// source (with ":" and the cache status for the on-demand schemes),
// "flexNum1" the duration in ms.
#pragma once

#include "core/TrackURI.h"
#include "metrics/FlexEvent.h"

#include <cstdint>
#include <string>

namespace plenkor {

class TrackLoadEvent : public FlexEvent {
 public:
  TrackLoadEvent(const TrackURI& uri, int64_t durationMs, const std::string& phase,
                 const std::string& cacheStatus);
  // The cache status "NONE".
  TrackLoadEvent(const TrackURI& uri, int64_t durationMs, const std::string& phase);

  static TrackLoadEvent createComplete(const TrackURI& uri, int64_t durationMs);
  static TrackLoadEvent createFragment(const TrackURI& uri, int64_t durationMs,
                                       const std::string& cacheStatus);
  static TrackLoadEvent createInitSeg(const TrackURI& uri, int64_t durationMs,
                                      const std::string& cacheStatus);
  static TrackLoadEvent createManifest(const TrackURI& uri, int64_t durationMs);
  static TrackLoadEvent createService(const TrackURI& uri, int64_t durationMs);
  static TrackLoadEvent createTimeSync(const TrackURI& uri, int64_t durationMs);
};

}  // namespace plenkor
