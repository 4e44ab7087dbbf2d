// One stored track at one download quality, as the download coordinator
// reports it to the host.
#pragma once

#include <plenkor/Export.h>

#include <cstdint>
#include <string>
#include <utility>

namespace plenkor {

class PLENKOR_EXPORT TrackQualityEntryBase {
 public:
  TrackQualityEntryBase() = default;
  TrackQualityEntryBase(int32_t storedQuality, std::string uriText)
      : quality(storedQuality), uri(std::move(uriText)) {}
  TrackQualityEntryBase(const TrackQualityEntryBase&) = default;
  TrackQualityEntryBase& operator=(const TrackQualityEntryBase&) = default;
  virtual ~TrackQualityEntryBase();

  // The PlayerAudioQuality value of the stored copy.
  int32_t quality = 0;
  // The track's URI text.
  std::string uri;
};

// Equal when quality and URI both are; ordered by URI alone, so a set of
// entries holds one per URI and finds or removes by URI whatever the quality.
class PLENKOR_EXPORT TrackQualityEntry : public TrackQualityEntryBase {
 public:
  using TrackQualityEntryBase::TrackQualityEntryBase;

  bool operator==(const TrackQualityEntry& other) const;
  bool operator!=(const TrackQualityEntry& other) const;
  // Byte by byte as unsigned values; a prefix sorts first.
  bool operator<(const TrackQualityEntry& other) const;
};

}  // namespace plenkor
