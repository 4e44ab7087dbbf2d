// Where one manifest, initialisation-segment or fragment fetch was served
// from: the CDN's cache status and the CDN host family. Travels with the
// fetched fragment and is published for the metrics aggregator.
#pragma once

#include "network/HeaderMap.h"

#include <cstdint>
#include <iosfwd>
#include <string>

namespace plenkor {

class URI;

class TrackComponentFetchResults {
 public:
  enum CacheStatus : int32_t { kHit = 0, kMiss = 1, kNone = 2, kUnknown = 3 };

  TrackComponentFetchResults() = default;

  CacheStatus getCacheStatus() const { return mCacheStatus; }
  // "HIT", "MISS", "NONE" or "UNKNOWN".
  std::string getCacheStatusName() const;
  std::string getCdnType() const { return mCdnType; }

  // The CDN type from the host's first label and the configured name of the
  // rest of the host; "UNKNOWN" when the host is not attributable.
  void setCdnTypeFromUri(const URI& uri);
  void setCacheStatusFromHeaders(const Http::HeaderMap& headers);

  // Publishes "TrackComponentFetchResults.PublishResultsEvent" with the
  // steady clock's time, the sequence id and a copy of these results.
  void publish(const int32_t& sequenceId) const;

 private:
  CacheStatus mCacheStatus = kUnknown;
  std::string mCdnType;
};

// Writes the cache status name.
std::ostream& operator<<(std::ostream& out, const TrackComponentFetchResults& results);

}  // namespace plenkor
