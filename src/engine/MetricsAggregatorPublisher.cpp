// The aggregator's records: a track's state as MTS attributes, and the
// events published with them.
#include "engine/MetricsAggregatorPublisher.h"

#include "core/Clock.h"
#include "core/Dispatcher.h"
#include "core/ThreadCheck.h"
#include "engine/MetricsAggregatorEvents.h"
#include "engine/MetricsAggregatorInternal.h"
#include "engine/MetricsAggregatorTransferSpeed.h"
#include "metrics/Metrics.h"
#include "metrics/ZarnelIPDEvent.h"
#include "network/NetworkStatus.h"
#include "storage/DownloadStorage.h"
#include "storage/PlayerAudioQualityNames.h"

#include <algorithm>

namespace plenkor {

namespace {

// Seconds rounded up; played times are never negative, but a negative one
// rounds toward zero rather than away from it.
int64_t secondsRoundedUp(int64_t milliseconds) {
  // Adding 999 before the truncating division lifts a started second to a whole one: 1 ms gives 1,
  // 1000 gives 1, 1001 gives 2. Zero stays 0, and -1500 gives -1.
  return milliseconds > 0 ? (milliseconds + 999) / 1000 : milliseconds / 1000;
}

}  // namespace

// Keeps a reference, not a copy, so each record sees the samples added up to its publishing. The
// transfer speed object must therefore outlive the publisher.
MetricsAggregatorPublisher::MetricsAggregatorPublisher(
    const MetricsAggregatorTransferSpeed& transferSpeed)
    : mTransferSpeed(transferSpeed) {}

// Builds the base that every record starts from. The durations, the transfer speed and the event
// figures are set to zero here; a publishing method overwrites those its event carries, and the
// rest go out as zero.
MTSAttributes MetricsAggregatorPublisher::buildAttributes(const TrackState& state) const {
  MTSAttributes attributes;
  attributes.recordTime = systemClock().wallMillis();
  attributes.localPlayback = state.local;
  attributes.durationMs = 0;
  attributes.duration2 = 0;
  attributes.duration3 = 0;
  attributes.ipd = state.ipd;
  attributes.rebufferingCount = state.rebufferCount;
  attributes.bufferState = state.bufferingState;
  attributes.terminationLabel = state.terminationReason;
  attributes.initFailureStatus = state.failureReason;
  attributes.initiationLabel = state.initiationReason;
  attributes.streamType = state.streamType;
  attributes.transferSpeed = 0;
  attributes.networkType = state.local ? "LOCAL" : NetworkStatus::getNetworkType();
  attributes.qualityLabel = audioQualityText(state);
  attributes.eventTotal = 0;
  attributes.eventPercent = 0.0;
  attributes.productTag = "ZARNEL";
  attributes.cacheStatusSummary = state.cacheState;
  attributes.cdnType = state.cdnType;
  attributes.substituteZeln = state.substituteItem;
  return attributes;
}

void MetricsAggregatorPublisher::publishStreamingInitiated(const TrackState& state) {
  StreamingInitiatedEvent::publish(static_cast<int32_t>(state.sequenceId), buildAttributes(state));
}

void MetricsAggregatorPublisher::publishStreamingInitFailed(const TrackState& state) {
  StreamingInitFailedEvent::publish(static_cast<int32_t>(state.sequenceId), buildAttributes(state));
}

void MetricsAggregatorPublisher::publishTrackFinished(TrackState& state, int64_t playedMs) {
  MTSAttributes attributes = buildAttributes(state);
  attributes.duration3 = secondsRoundedUp(playedMs);
  const auto id = static_cast<int32_t>(state.sequenceId);
  // A local track counts as local only outside the quick-play store, and the downloaded flag then
  // picks between the two local events. A local track in that store is published as streamed, so
  // the flag copied from the state has to be cleared first.
  if (state.local && !state.inQuickplayStore) {
    if (state.downloaded) {
      TrackPlayedLocallyEvent::publish(id, attributes);
    } else {
      LocalPlaybackFinishedEvent::publish(id, attributes);
    }
  } else {
    attributes.localPlayback = false;
    TrackStreamedEvent::publish(id, attributes);
  }
  state.finishedReported = true;
}

// The attributes are copied from the state before its rebuffering count is cleared, so the record
// carries the count of the stretch that just ended.
void MetricsAggregatorPublisher::publishPlaybackTerminated(TrackState& state, SteadyTime time) {
  PLENKOR_ASSERT_THREAD(Dispatcher::kApplicationCallbackThread, metrics_aggregator::kThreadMessage);
  MTSAttributes attributes = buildAttributes(state);
  // A stretch closed before its track's first audio began at the play request.
  const SteadyTime stretchStart = state.playbackStart   ? *state.playbackStart
                                  : state.playRequested ? *state.playRequested
                                                        : time;
  // Whole seconds, truncated, unlike the rounded-up played time of a finished track: 61900 ms
  // gives 61. With neither start known, the stretch begins at its own end and gives 0.
  attributes.duration2 = metrics_aggregator::millisBetween(stretchStart, time) / 1000;
  // Without a sample this replaces the base's 0 with no value, which keeps an unknown speed apart
  // from a measured zero.
  attributes.transferSpeed = mTransferSpeed.speed();
  // Only a local track can have moved into the quick-play store since it
  // became current; every other track already counts as streamed.
  if (state.local && DownloadStorage::isTrackInQuickplayStore(state.trackUri, state.audioQuality)) {
    attributes.localPlayback = false;
  }
  Metrics::report(ZarnelIPDEvent(attributes.ipd, attributes.streamType));
  PlaybackTerminatedEvent::publish(static_cast<int32_t>(state.sequenceId), attributes);
  // Left standing, these stalls would be counted again in the next stretch's record.
  state.rebufferCount = 0;
}

void MetricsAggregatorPublisher::publishRebuffering(TrackState& state, int64_t stallMs,
                                                    int64_t durationMs) {
  MTSAttributes attributes = buildAttributes(state);
  attributes.durationMs = stallMs;
  attributes.eventTotal = std::max<int64_t>(state.stallPosition, 0);
  // The stall's place as a percentage of the track: 45000 ms into 180000 ms gives 25.0. An unknown
  // position or a zero duration gives 0.0, which also avoids dividing by zero.
  attributes.eventPercent =
      (durationMs != 0 && state.stallPosition > 0)
          ? static_cast<double>(state.stallPosition) * 100.0 / static_cast<double>(durationMs)
          : 0.0;
  attributes.transferSpeed = mTransferSpeed.speed();
  StreamingRequiredRebufferingEvent::publish(static_cast<int32_t>(state.sequenceId), attributes);
}

std::string MetricsAggregatorPublisher::audioQualityText(const TrackState& state) const {
  std::string text = toString(state.audioQuality);
  // The suffix marks a streamed track under the adaptive setting; for a local track the setting is
  // ignored and the plain quality name stands.
  if (!state.local && state.qualitySetting == QualitySetting::kAdaptive) text += "Auto";
  return text;
}

}  // namespace plenkor
