/*
 * Counts played time between positions, in all and per bit rate, and turns it into metrics. A seek
 * is handled in two steps: beginSeek notes the position left, and accountSeek, once the seek has
 * landed, closes both spans there and reopens them at the new position. A bit-rate change closes
 * only the bit-rate span.
 */
#include "tracks/TrackPlayTime.h"

#include "core/Log.h"
#include "metrics/ABRBitrateChangedEvent.h"
#include "metrics/ABREndedEvent.h"
#include "metrics/Metrics.h"

#include <utility>

namespace plenkor {

TrackPlayTime::TrackPlayTime(const TrackURI& uri, QualitySetting setting,
                             std::function<int64_t()> position)
    : mTrackURI(uri), mQualitySetting(setting), mPosition(std::move(position)) {}

void TrackPlayTime::beginSeek(int64_t targetMs) {
  mPreSeekPositionMs = mPosition();
  if (targetMs < mPreSeekPositionMs) ++mBackwardSeekCount;
}

// With both spans begun at 10000, a seek from 25000 to 60000 adds 15000 to both sums and restarts
// both spans at 60000.
void TrackPlayTime::accountSeek() {
  mTotalPlayedMs += mPreSeekPositionMs - mTotalSpanStartMs;
  mPlayedAtBitrateMs += mPreSeekPositionMs - mBitrateSpanStartMs;
  mBitrateSpanStartMs = mTotalSpanStartMs = mPosition();
}

void TrackPlayTime::onFragmentBitrate(int32_t bitrate, bool newFragment) {
  if (newFragment && mCurrentBitrate != 0 && bitrate != mCurrentBitrate) {
    ENGINE_LOG(info) << "bitrate switching from " << mCurrentBitrate << " to " << bitrate;
    // Reported before mCurrentBitrate changes, so the span goes out under the old rate.
    if (shouldReportAbrMetrics()) reportBitrateSpan();
    ++mBitrateSwitchCount;
  }
  mCurrentBitrate = bitrate;
}

void TrackPlayTime::startAdaptivePeriod(int64_t startMs) {
  mTotalSpanStartMs = mBitrateSpanStartMs = startMs;
  resetPlayTime();
}

void TrackPlayTime::resetPlayTime() {
  mPlayedAtBitrateMs = 0;
  mTotalPlayedMs = 0;
  mBitrateSwitchCount = 0;
  mStallCount = 0;
  mBackwardSeekCount = 0;
}

void TrackPlayTime::reportBitrateSpan() {
  const int64_t position = mPosition();
  mPlayedAtBitrateMs += position - mBitrateSpanStartMs;
  mBitrateSpanStartMs = position;
  ENGINE_LOG(info) << "Track has been played at bitrate " << mCurrentBitrate << " for "
                   << mPlayedAtBitrateMs;
  Metrics::report(
      ABRBitrateChangedEvent(mTrackURI.getScheme(), mPlayedAtBitrateMs, mCurrentBitrate));
  mPlayedAtBitrateMs = 0;
}

void TrackPlayTime::reportPlayedAtBitrate() {
  mTotalPlayedMs += mPosition() - mTotalSpanStartMs;
  reportBitrateSpan();
  Metrics::report(ABREndedEvent(mTrackURI.getScheme(), mTotalPlayedMs, mBitrateSwitchCount,
                                mStallCount, mBackwardSeekCount));
}

}  // namespace plenkor
