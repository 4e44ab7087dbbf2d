// What the metrics aggregator knows of one play-queue track.
#pragma once

#include "core/MonotonicClock.h"
#include "core/TrackURI.h"

#include <plenkor/PlayerAudioQuality.h>
#include <plenkor/QualitySetting.h>

#include <cstdint>
#include <optional>
#include <string>

namespace plenkor {

struct TrackState {
  using SteadyTime = MonotonicClock::Clock::time_point;

  explicit TrackState(uint32_t id) : sequenceId(id) {}

  // Held in the download store's quick-play store.
  bool inQuickplayStore = false;
  // A local file, or a downloaded item outside the quick-play store.
  bool local = false;
  // A downloaded catalogue item.
  bool downloaded = false;
  bool live = false;
  // The flags above were set from the track's URI. A state made when the
  // frame queue reached the track first knows nothing of its kind yet.
  bool kindKnown = false;
  // Its audio began before its kind was known: announced once it is.
  bool streamingStartPending = false;
  bool initFailed = false;
  // The current stretch of playback was closed by a pause.
  bool playbackEnded = false;
  // A seek was asked for and has not finished.
  bool seekPending = false;
  int32_t rebufferCount = 0;
  // Initial playback delay, ms.
  int64_t ipd = 0;
  // The largest position reported with a pause or a seek, ms.
  int64_t furthestPosition = 0;
  // Where the open stall began, ms; 0 is the start of the track.
  int64_t stallPosition = 0;
  bool stallDuringSeek = false;
  PlayerAudioQuality audioQuality = PlayerAudioQuality::Unknown;
  bool finishedReported = false;
  QualitySetting qualitySetting = QualitySetting::kAdaptive;
  TrackURI trackUri = TrackURI::empty();
  // "NONE" or "PARTIAL".
  std::string bufferingState;
  uint32_t sequenceId;
  std::optional<SteadyTime> playInitiated;
  // When the current stretch of playback began; none before the first audio.
  std::optional<SteadyTime> playbackStart;
  // The latest play request; unlike playInitiated, a stall at the start does
  // not move it.
  std::optional<SteadyTime> playRequested;
  std::optional<std::string> terminationReason;
  std::string initiationReason;
  std::string streamType;
  SteadyTime skipRequested{};
  std::optional<SteadyTime> stallBegin;
  std::optional<std::string> failureReason;
  // "FULL", "NONE", "PARTIAL" or "UNKNOWN".
  std::optional<std::string> cacheState;
  std::optional<std::string> cdnType;
  // The catalogue item the manifest service substituted for the requested one.
  std::optional<std::string> substituteItem;
};

}  // namespace plenkor
