// The fields of one track's playback-metrics record.
#pragma once

#include <plenkor/Export.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

// Built by the metrics aggregator for each of its events and handed to the
// host's MetricsListener unchanged. Copied by value wherever it travels.
class PLENKOR_EXPORT MTSAttributesBase {
 public:
  MTSAttributesBase() = default;
  MTSAttributesBase(const MTSAttributesBase&) = default;
  MTSAttributesBase(MTSAttributesBase&&) = default;
  MTSAttributesBase& operator=(const MTSAttributesBase&) = default;
  MTSAttributesBase& operator=(MTSAttributesBase&&) = default;
  virtual ~MTSAttributesBase();

  // UTC time the record was built, ms since 1970-01-01.
  int64_t recordTime = 0;
  // The track plays from local storage, not from the network.
  bool localPlayback = false;
  // Set per event; for the rebuffering event, its length in ms.
  std::optional<int64_t> durationMs;
  // Playback-terminated event: time since the recorded start, / 1000.
  std::optional<int64_t> duration2;
  // End-of-track events: the event's duration / 1000, rounded.
  std::optional<int64_t> duration3;
  // Initial playback delay; 0 until recorded.
  int64_t ipd = 0;
  // Rebufferings already reported for the track.
  int32_t rebufferingCount = 0;
  // "PARTIAL" or "NONE"; empty before the track became current.
  std::string bufferState;
  // "userStop", "systemStop", "error", "trackFinished", "trackScrub" or
  // "userNext".
  std::optional<std::string> terminationLabel;
  // Service-status text of a failed initialisation.
  std::optional<std::string> initFailureStatus;
  // "userStart", "systemStart", "userNext", "trackScrub" or "trackFinished";
  // empty before the track became current.
  std::string initiationLabel;
  // "PROG", "HLS", "TOLMIR", "DASH_DRM", "DASH" or "NONE".
  std::string streamType;
  // Average over the transfer window; absent when the window is empty.
  std::optional<int32_t> transferSpeed;
  // "LOCAL" for local playback, else the current network type.
  std::string networkType;
  // "Auto" + quality name, or the quality name alone.
  std::optional<std::string> qualityLabel;
  // Rebuffering event: running total (never negative) and its percentage.
  int64_t eventTotal = 0;
  double eventPercent = 0.0;
  std::string productTag = "ZARNEL";
  // "FULL", "NONE", "PARTIAL" or "UNKNOWN".
  std::optional<std::string> cacheStatusSummary;
  std::optional<std::string> cdnType;
  // The catalogue id the manifest service substituted for the requested one.
  std::optional<std::string> substituteZeln;
};

}  // namespace plenkor
