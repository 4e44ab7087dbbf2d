// A track's play-time accounting for adaptive-bitrate metrics: the spans played
// at each bit rate and in all, bit-rate switches, stalls and backward seeks,
// and the quality setting that decides whether they are reported. It reports
// "ABRBitrateChanged" and "ABREnded" metrics under the track's scheme.
//
// Owned by its Track, which tells it about seeks, fragments and stalls; the
// position is read through the Track when a span begins or ends. Main thread.
#pragma once

#include "core/TrackURI.h"

#include <plenkor/QualitySetting.h>

#include <cstdint>
#include <functional>

namespace plenkor {

class TrackPlayTime {
 public:
  // uri is the owning Track's and outlives this object; position reads the
  // Track's playback position.
  TrackPlayTime(const TrackURI& uri, QualitySetting setting, std::function<int64_t()> position);

  QualitySetting getQualitySetting() const { return mQualitySetting; }
  void setQualitySetting(QualitySetting setting) { mQualitySetting = setting; }
  bool shouldReportAbrMetrics() const { return mQualitySetting != QualitySetting::kFixedBitrate; }

  // A seek to targetMs is asked: the span so far ends where it began.
  void beginSeek(int64_t targetMs);
  // A seek has landed: time is counted up to where it began and again from
  // where it landed.
  void accountSeek();
  // The reader moved to a fragment played at bitrate.
  void onFragmentBitrate(int32_t bitrate, bool newFragment);
  void countStall() { ++mStallCount; }
  // An adaptive period begins at startMs.
  void startAdaptivePeriod(int64_t startMs);
  // The span at the current bit rate and the period's summary.
  void reportPlayedAtBitrate();
  void resetPlayTime();

  uint16_t getBackwardSeekCount() const { return mBackwardSeekCount; }
  uint16_t getBitrateSwitchCount() const { return mBitrateSwitchCount; }
  uint16_t getStallCount() const { return mStallCount; }

 private:
  void reportBitrateSpan();

  const TrackURI& mTrackURI;
  QualitySetting mQualitySetting;
  std::function<int64_t()> mPosition;
  int64_t mBitrateSpanStartMs = 0;
  int64_t mTotalSpanStartMs = 0;
  int64_t mPlayedAtBitrateMs = 0;
  int64_t mTotalPlayedMs = 0;
  int64_t mPreSeekPositionMs = 0;
  int32_t mCurrentBitrate = 0;
  uint16_t mBitrateSwitchCount = 0;
  uint16_t mStallCount = 0;
  uint16_t mBackwardSeekCount = 0;
};

}  // namespace plenkor
