// One track at one download quality, as the download coordinator keeps it.
#pragma once

#include "metrics/TrackQualityEntryBase.h"

#include <cstdint>
#include <string>

namespace plenkor {

// Equal when quality and URI both are; ordered by URI alone, so a set of
// entries holds one per URI and finds or removes by URI whatever the quality.
class TrackQualityEntry : public TrackQualityEntryBase {
 public:
  using TrackQualityEntryBase::TrackQualityEntryBase;

  bool operator==(const TrackQualityEntry& other) const;
  bool operator!=(const TrackQualityEntry& other) const;
  // Byte by byte as unsigned values; a prefix sorts first.
  bool operator<(const TrackQualityEntry& other) const;
};

}  // namespace plenkor
