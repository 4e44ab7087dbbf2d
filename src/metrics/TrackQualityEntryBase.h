// The fields of a track at one download quality.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace plenkor {

class TrackQualityEntryBase {
 public:
  TrackQualityEntryBase() = default;
  TrackQualityEntryBase(int32_t quality, std::string uri) : quality(quality), uri(std::move(uri)) {}
  TrackQualityEntryBase(const TrackQualityEntryBase&) = default;
  TrackQualityEntryBase& operator=(const TrackQualityEntryBase&) = default;
  virtual ~TrackQualityEntryBase() = default;

  // The download quality code.
  int32_t quality = 0;
  // The track's URI text, as the download coordinator fills it.
  std::string uri;
};

}  // namespace plenkor
